// Autoencoder names in the diffusers layout to the internal ones: the KL
// autoencoder of the SD 1.x layout (encoder.down.N.block.M, mid.attn_1,
// nin_shortcut, norm_out) and the Wan-style causal video autoencoder
// (encoder.downsamples.N.residual.K, decoder.upsamples.N, middle.0.residual,
// head.0, conv1/conv2 for the quantisation convolutions). Names come without
// their first-stage prefix; internal names pass through unchanged.
#include <string>

#include "core/util.h"
#include "name_conversion/name_conversion.h"
#include "name_conversion/name_conversion_tables.h"

namespace {

const NamePairs& kl_fixed_table() {
    static const NamePairs table = {
        {"conv_shortcut", "nin_shortcut"},
        {"conv_norm_out", "norm_out"},
        {"mid_block.attentions.0.", "mid.attn_1."},
    };
    return table;
}

NamePairs build_kl_block_table() {
    using std::to_string;
    NamePairs rows;
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 2; j++) {
            rows.emplace_back("encoder.down_blocks." + to_string(i) + ".resnets." + to_string(j) + ".",
                              "encoder.down." + to_string(i) + ".block." + to_string(j) + ".");
        }
        if (i < 3) {
            rows.emplace_back("down_blocks." + to_string(i) + ".downsamplers.0.",
                              "down." + to_string(i) + ".downsample.");
            rows.emplace_back("up_blocks." + to_string(i) + ".upsamplers.0.",
                              "up." + to_string(3 - i) + ".upsample.");
        }
        // The decoder numbers its up blocks in reverse.
        for (int j = 0; j < 3; j++) {
            rows.emplace_back("decoder.up_blocks." + to_string(i) + ".resnets." + to_string(j) + ".",
                              "decoder.up." + to_string(3 - i) + ".block." + to_string(j) + ".");
        }
    }
    rows.emplace_back("mid_block.resnets.0.", "mid.block_1.");
    rows.emplace_back("mid_block.resnets.1.", "mid.block_2.");
    return rows;
}

const NamePairs& kl_attention_table() {
    static const NamePairs table = {
        {"group_norm.", "norm."}, {"query.", "q."}, {"key.", "k."}, {"value.", "v."}, {"proj_attn.", "proj_out."},
    };
    return table;
}

const NamePairs& kl_mid_attention_table() {
    static const NamePairs table = {{"to_q", "q"}, {"to_k", "k"}, {"to_v", "v"}, {"to_out.0", "proj_out"}};
    return table;
}

const NamePairs& wan_top_level_table() {
    static const NamePairs table = {
        {".conv_in.", ".conv1."},
        {".norm_out.", ".head.0."},
        {".conv_out.", ".head.2."},
        {".mid_block.attentions.0.", ".middle.1."},
        {".mid_block.resnets.0.", ".middle.0.residual."},
        {".mid_block.resnets.1.", ".middle.2.residual."},
    };
    return table;
}

// Flat layout: decoder up block b, resnet r -> upsamples 4b + r, its
// upsampler -> 4b + 3; the encoder lists residual and down-sampling blocks
// flat (2, 5 and 8 down-sample), a shortcut before the general row of its block.
const NamePairs& wan_block_prefix_table() {
    static const NamePairs table = {
        {"quant_conv.", "conv1."},
        {"post_quant_conv.", "conv2."},
        {"decoder.up_blocks.0.resnets.0.", "decoder.upsamples.0.residual."},
        {"decoder.up_blocks.0.resnets.1.", "decoder.upsamples.1.residual."},
        {"decoder.up_blocks.0.resnets.2.", "decoder.upsamples.2.residual."},
        {"decoder.up_blocks.0.upsamplers.0.", "decoder.upsamples.3."},
        {"decoder.up_blocks.1.resnets.0.conv_shortcut.", "decoder.upsamples.4.shortcut."},
        {"decoder.up_blocks.1.resnets.0.", "decoder.upsamples.4.residual."},
        {"decoder.up_blocks.1.resnets.1.", "decoder.upsamples.5.residual."},
        {"decoder.up_blocks.1.resnets.2.", "decoder.upsamples.6.residual."},
        {"decoder.up_blocks.1.upsamplers.0.", "decoder.upsamples.7."},
        {"decoder.up_blocks.2.resnets.0.", "decoder.upsamples.8.residual."},
        {"decoder.up_blocks.2.resnets.1.", "decoder.upsamples.9.residual."},
        {"decoder.up_blocks.2.resnets.2.", "decoder.upsamples.10.residual."},
        {"decoder.up_blocks.2.upsamplers.0.", "decoder.upsamples.11."},
        {"decoder.up_blocks.3.resnets.0.", "decoder.upsamples.12.residual."},
        {"decoder.up_blocks.3.resnets.1.", "decoder.upsamples.13.residual."},
        {"decoder.up_blocks.3.resnets.2.", "decoder.upsamples.14.residual."},
        {"encoder.down_blocks.0.", "encoder.downsamples.0.residual."},
        {"encoder.down_blocks.1.", "encoder.downsamples.1.residual."},
        {"encoder.down_blocks.2.", "encoder.downsamples.2."},
        {"encoder.down_blocks.3.conv_shortcut.", "encoder.downsamples.3.shortcut."},
        {"encoder.down_blocks.3.", "encoder.downsamples.3.residual."},
        {"encoder.down_blocks.4.", "encoder.downsamples.4.residual."},
        {"encoder.down_blocks.5.", "encoder.downsamples.5."},
        {"encoder.down_blocks.6.conv_shortcut.", "encoder.downsamples.6.shortcut."},
        {"encoder.down_blocks.6.", "encoder.downsamples.6.residual."},
        {"encoder.down_blocks.7.", "encoder.downsamples.7.residual."},
        {"encoder.down_blocks.8.", "encoder.downsamples.8."},
        {"encoder.down_blocks.9.", "encoder.downsamples.9.residual."},
        {"encoder.down_blocks.10.", "encoder.downsamples.10.residual."},
    };
    return table;
}

const NamePairs& wan_quantisation_table() {
    static const NamePairs table = {{"quant_conv.", "conv1."}, {"post_quant_conv.", "conv2."}};
    return table;
}

const NamePairs& wan_residual_table() {
    static const NamePairs table = {{".norm1.", ".0."}, {".conv1.", ".2."}, {".norm2.", ".3."}, {".conv2.", ".6."}};
    return table;
}

// The rewrites of one level of the nested layout (Qwen Image 2.1), where every
// level holds its own residual and resampling blocks.
struct NestedLevel {
    std::string old_prefix, new_prefix;
    NamePairs blocks;    // resnets i -> downsamples/upsamples i (shortcut first)
    NamePairs resampler; // downsampler -> downsamples.2 / upsampler -> upsamples.3
};

std::vector<NestedLevel> build_nested_levels() {
    using std::to_string;
    std::vector<NestedLevel> levels;
    for (int v = 0; v < 5; v++) {
        for (const bool decoder : {false, true}) {
            NestedLevel level;
            const std::string side  = decoder ? "decoder" : "encoder";
            const std::string inner = decoder ? "upsamples." : "downsamples.";
            level.old_prefix        = side + (decoder ? ".up_blocks." : ".down_blocks.") + to_string(v) + ".";
            level.new_prefix        = side + "." + inner + to_string(v) + ".";
            for (int i = 0; i < (decoder ? 3 : 2); i++) {
                const std::string a = level.new_prefix + "resnets." + to_string(i) + ".";
                const std::string b = level.new_prefix + inner + to_string(i) + ".";
                level.blocks.emplace_back(a + "conv_shortcut.", b + "shortcut.");
                level.blocks.emplace_back(a, b + "residual.");
            }
            if (decoder) {
                level.resampler.emplace_back(level.new_prefix + "upsampler.", level.new_prefix + "upsamples.3.");
            } else {
                level.resampler.emplace_back(level.new_prefix + "downsampler.", level.new_prefix + "downsamples.2.");
            }
            levels.push_back(std::move(level));
        }
    }
    return levels;
}

const std::vector<NestedLevel>& nested_levels() {
    static const std::vector<NestedLevel> levels = build_nested_levels();
    return levels;
}

} // namespace

const NamePairs& kl_vae_block_table() {
    static const NamePairs table = build_kl_block_table();
    return table;
}

std::string convert_diffusers_vae_to_original_sd1(std::string name) {
    const bool attention = name.find("attentions") != std::string::npos;
    replace_with_name_map(name, kl_fixed_table());
    replace_with_name_map(name, kl_vae_block_table());
    if (attention) {
        replace_with_name_map(name, kl_attention_table());
    }
    if (name.find("mid.attn_1.") != std::string::npos) {
        replace_with_name_map(name, kl_mid_attention_table());
    }
    return name;
}

std::string convert_diffusers_to_original_wan_vae(std::string name, bool nested_layout) {
    if (nested_layout) {
        for (const NestedLevel& level : nested_levels()) {
            if (!starts_with(name, level.old_prefix)) {
                continue;
            }
            name.replace(0, level.old_prefix.size(), level.new_prefix);
            replace_with_prefix_map(name, level.blocks);
            replace_with_prefix_map(name, level.resampler);
        }
    }
    replace_with_name_map(name, wan_top_level_table());
    replace_with_prefix_map(name, nested_layout ? wan_quantisation_table() : wan_block_prefix_table());
    if (name.find(".residual.") != std::string::npos) {
        replace_with_name_map(name, wan_residual_table());
    }
    return name;
}
