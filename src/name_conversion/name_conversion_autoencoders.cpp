// Autoencoder names in the diffusers layout to the internal ones: the KL
// autoencoder, whose internal names are those of the SD 1.x checkpoints
// (encoder.down.N.block.M, mid.attn_1, nin_shortcut, norm_out), the
// autoencoder of most versions' files. Names come without their first-stage
// prefix; internal names pass through unchanged. A family whose files store
// an autoencoder of its own converts its names itself (the first_stage_model
// hook of registry/tensor_name_rules.h).
#include <string>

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
