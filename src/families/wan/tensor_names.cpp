// Autoencoder names of the Wan files (and of the files of the families that
// build on the Wan autoencoder): the diffusers names of the causal video
// autoencoder to the internal ones (encoder.downsamples.N.residual.K,
// decoder.upsamples.N, middle.0.residual, head.0, conv1/conv2 for the
// quantisation convolutions). Names come without their first-stage prefix;
// internal names pass through unchanged.
#include "families/wan/tensor_names.h"

#include <string>
#include <utility>
#include <vector>

#include "core/util.h"

namespace WAN {

namespace {

// The keys begin and end with a dot, so they stand for whole parts inside a name:
// encoder.conv_in.weight becomes encoder.conv1.weight. In the middle block the attention sits
// between the two resnets, hence the slots 0, 1 and 2.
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
    // Up block 2, resnet 1 gives 4 * 2 + 1 = 9. Keys are matched at the start of the name, so
    // post_quant_conv. is not caught by the quant_conv. row before it.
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

// By the time this is used, the level prefixes of nested names have been rewritten, leaving the
// two quantisation convolutions to map.
const NamePairs& wan_quantisation_table() {
    static const NamePairs table = {{"quant_conv.", "conv1."}, {"post_quant_conv.", "conv2."}};
    return table;
}

// Indexes into the residual block's layer sequence. They are right only behind .residual., which
// convert_autoencoder_name checks first.
const NamePairs& wan_residual_table() {
    static const NamePairs table = {{".norm1.", ".0."}, {".conv1.", ".2."}, {".norm2.", ".3."}, {".conv2.", ".6."}};
    return table;
}

// The rewrites of one level of the nested layout (Qwen Image 2.1), where every
// level holds its own residual and resampling blocks.
struct NestedLevel {
    // old_prefix is matched against the incoming name, while the keys in blocks and resampler
    // start with new_prefix, so they work only after the prefix has been swapped.
    std::string old_prefix, new_prefix;
    NamePairs blocks;    // resnets i -> downsamples/upsamples i (shortcut first)
    NamePairs resampler; // downsampler -> downsamples.2 / upsampler -> upsamples.3
};

std::vector<NestedLevel> build_nested_levels() {
    using std::to_string;
    std::vector<NestedLevel> levels;
    // Five levels for both sides make ten entries; their old prefixes exclude one another, so the
    // order of the entries has no effect.
    for (int v = 0; v < 5; v++) {
        for (const bool decoder : {false, true}) {
            NestedLevel level;
            const std::string side  = decoder ? "decoder" : "encoder";
            const std::string inner = decoder ? "upsamples." : "downsamples.";
            level.old_prefix        = side + (decoder ? ".up_blocks." : ".down_blocks.") + to_string(v) + ".";
            level.new_prefix        = side + "." + inner + to_string(v) + ".";
            // The encoder's resnets take slots 0 and 1 and its downsampler slot 2; the decoder's
            // take 0 to 2 and its upsampler slot 3. A change of these counts has to move the
            // resampler slots as well.
            for (int i = 0; i < (decoder ? 3 : 2); i++) {
                const std::string a = level.new_prefix + "resnets." + to_string(i) + ".";
                const std::string b = level.new_prefix + inner + to_string(i) + ".";
                // The general key is a prefix of this one, so the shortcut must be listed first;
                // otherwise conv_shortcut. would end up under residual.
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

// Nested example: decoder.up_blocks.1.resnets.2.conv1.weight turns into
// decoder.upsamples.1.resnets.2.conv1.weight, then
// decoder.upsamples.1.upsamples.2.residual.conv1.weight, and ends as
// decoder.upsamples.1.upsamples.2.residual.2.weight. In the flat layout the same name ends as
// decoder.upsamples.6.residual.2.weight.
std::string convert_autoencoder_name(std::string name, bool nested_layout) {
    if (nested_layout) {
        for (const NestedLevel& level : nested_levels()) {
            // At most one level matches: after the swap the name has downsamples or upsamples
            // behind its side, which no old_prefix does, so the loop can run on without a break.
            if (!starts_with(name, level.old_prefix)) {
                continue;
            }
            name.replace(0, level.old_prefix.size(), level.new_prefix);
            replace_with_prefix_map(name, level.blocks);
            replace_with_prefix_map(name, level.resampler);
        }
    }
    // Must run before the .residual. test, as it gives the middle block that marker:
    // decoder.mid_block.resnets.0.norm1.weight becomes decoder.middle.0.residual.norm1.weight here
    // and decoder.middle.0.residual.0.weight below.
    replace_with_name_map(name, wan_top_level_table());
    replace_with_prefix_map(name, nested_layout ? wan_quantisation_table() : wan_block_prefix_table());
    // Without this test encoder.conv1.weight, just made from encoder.conv_in.weight, would be
    // taken for a residual convolution and become encoder.2.weight.
    if (name.find(".residual.") != std::string::npos) {
        replace_with_name_map(name, wan_residual_table());
    }
    return name;
}

} // namespace

std::string convert_vae_name(std::string name) { return convert_autoencoder_name(std::move(name), false); }

std::string convert_nested_vae_name(std::string name) { return convert_autoencoder_name(std::move(name), true); }

} // namespace WAN
