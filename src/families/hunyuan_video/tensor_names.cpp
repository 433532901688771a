/*
 * Renames the transformer's stored tensor names in two passes: a table of module prefixes, then
 * substring rules for names the table does not list. The table is built on first use and shared by
 * later calls.
 */
#include "families/hunyuan_video/tensor_names.h"

#include <string>
#include <utility>

namespace HunyuanVideo {

const PrefixTable& dit_prefix_table() {
    static const PrefixTable table = [] {
        PrefixTable t;
        // Paths inside one double block. The norm keys include ".weight" because the final part
        // changes too, to ".scale"; the other pairs leave the ending alone.
        const std::pair<const char*, const char*> block[] = {
            {"img_mod.linear", "img_mod.lin"},
            {"txt_mod.linear", "txt_mod.lin"},
            {"img_attn_qkv", "img_attn.qkv"},
            {"txt_attn_qkv", "txt_attn.qkv"},
            {"img_attn_q_norm.weight", "img_attn.norm.query_norm.scale"},
            {"img_attn_k_norm.weight", "img_attn.norm.key_norm.scale"},
            {"txt_attn_q_norm.weight", "txt_attn.norm.query_norm.scale"},
            {"txt_attn_k_norm.weight", "txt_attn.norm.key_norm.scale"},
            {"img_mlp.fc1", "img_mlp.0"},
            {"img_mlp.fc2", "img_mlp.2"},
            {"txt_mlp.fc1", "txt_mlp.0"},
            {"txt_mlp.fc2", "txt_mlp.2"},
            {"img_attn_proj", "img_attn.proj"},
            {"txt_attn_proj", "txt_attn.proj"},
        };
        // Blocks 0 to 53 with 14 pairs each give 756 entries. A deeper model needs a higher bound:
        // the substring rules do not cover the img_mod, txt_mod and norm names.
        for (int i = 0; i < 54; i++) {
            // The dot after the number keeps block 1 apart from block 10.
            const std::string prefix = "double_blocks." + std::to_string(i) + ".";
            for (const auto& [key, value] : block) {
                t.emplace(prefix + key, prefix + value);
            }
        }
        // These sit outside the numbered blocks, so one entry each is enough. Layers 0 and 2 of an
        // mlp become in_layer and out_layer.
        const std::pair<const char*, const char*> embedders[] = {
            {"time_in.mlp.0", "time_in.in_layer"},
            {"time_in.mlp.2", "time_in.out_layer"},
            {"time_r_in.mlp.0", "time_r_in.in_layer"},
            {"time_r_in.mlp.2", "time_r_in.out_layer"},
            {"vector_in.mlp.0", "vector_in.in_layer"},
            {"vector_in.mlp.2", "vector_in.out_layer"},
            {"guidance_in.mlp.0", "guidance_in.in_layer"},
            {"guidance_in.mlp.2", "guidance_in.out_layer"},
            {"txt_in.c_embedder.linear_1", "txt_in.c_embedder.in_layer"},
            {"txt_in.c_embedder.linear_2", "txt_in.c_embedder.out_layer"},
            {"txt_in.t_embedder.mlp.0", "txt_in.t_embedder.in_layer"},
            {"txt_in.t_embedder.mlp.2", "txt_in.t_embedder.out_layer"},
        };
        for (const auto& [key, value] : embedders) {
            t.emplace(key, value);
        }
        return t;
    }();
    return table;
}

std::string convert_dit_name(std::string name) {
    // Keys starting at "_attn" or "mlp" serve the image and text variants alike.
    static const NamePairs substitutions = {
        {"_attn_qkv.", "_attn.qkv."},
        {"_attn_proj.", "_attn.proj."},
        {"mlp.fc1.", "mlp.0."},
        {"mlp.fc2.", "mlp.2."},
        {".modulation.linear.", ".modulation.lin."},
    };
    // A name the table has already turned into "img_attn.qkv" no longer contains "_attn_qkv.", so
    // the second pass does not change it again.
    replace_with_prefix_map(name, dit_prefix_table());
    replace_with_name_map(name, substitutions);
    return name;
}

} // namespace HunyuanVideo
