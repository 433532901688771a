/*
 * Renames PixArt tensors from the diffusers layout to the layout the network uses, by swapping the
 * start of the name. A name is tried against the whole-model table first; if it belongs to a
 * numbered block, the block table and then the slice table follow. A name outside both layouts, or
 * already in the target one, comes back unchanged, so converting twice does no harm.
 */
#include "families/pixart/tensor_names.h"

#include <string>

#include "core/util.h"

namespace PixArt {

std::string convert_dit_name(std::string name) {
    static const NamePairs top = {
        {"pos_embed.proj.", "x_embedder.proj."},
        {"adaln_single.emb.timestep_embedder.linear_1.", "t_embedder.mlp.0."},
        {"adaln_single.emb.timestep_embedder.linear_2.", "t_embedder.mlp.2."},
        {"adaln_single.emb.resolution_embedder.linear_1.", "csize_embedder.mlp.0."},
        {"adaln_single.emb.resolution_embedder.linear_2.", "csize_embedder.mlp.2."},
        {"adaln_single.emb.aspect_ratio_embedder.linear_1.", "ar_embedder.mlp.0."},
        {"adaln_single.emb.aspect_ratio_embedder.linear_2.", "ar_embedder.mlp.2."},
        {"adaln_single.linear.", "t_block.1."},
        {"caption_projection.linear_1.", "y_embedder.y_proj.fc1."},
        {"caption_projection.linear_2.", "y_embedder.y_proj.fc2."},
        {"proj_out.", "final_layer.linear."},
    };
    static const NamePairs block = {
        {"attn1.to_q.", "attn.qkv."},          {"attn1.to_out.0.", "attn.proj."},
        {"attn2.to_q.", "cross_attn.q_linear."}, {"attn2.to_k.", "cross_attn.kv_linear."},
        {"attn2.to_out.0.", "cross_attn.proj."}, {"ff.net.0.proj.", "mlp.fc1."},
        {"ff.net.2.", "mlp.fc2."},
    };
    // The target network keeps query, key and value in one tensor. The query takes the plain name
    // through the block table, while key and value get the suffixes .1 and .2 as further slices of
    // it. In cross attention the key is the plain one and the value is .1.
    static const NamePairs slices = {
        {"attn1.to_k.weight", "attn.qkv.weight.1"},
        {"attn1.to_k.bias", "attn.qkv.bias.1"},
        {"attn1.to_v.weight", "attn.qkv.weight.2"},
        {"attn1.to_v.bias", "attn.qkv.bias.2"},
        {"attn2.to_v.weight", "cross_attn.kv_linear.weight.1"},
        {"attn2.to_v.bias", "cross_attn.kv_linear.bias.1"},
    };
    for (const auto& [key, value] : top) {
        if (starts_with(name, key)) {
            return value + name.substr(key.size());
        }
    }
    if (name == "scale_shift_table") {
        return "final_layer.scale_shift_table";
    }
    static const std::string blocks = "transformer_blocks.";
    if (!starts_with(name, blocks)) {
        return name;
    }
    const size_t dot = name.find('.', blocks.size());
    if (dot == std::string::npos) {
        return name;
    }
    // For "transformer_blocks.3.attn1.to_k.weight" the prefix is "blocks.3." and the part
    // "attn1.to_k.weight", which gives "blocks.3.attn.qkv.weight.1".
    const std::string prefix = "blocks." + name.substr(blocks.size(), dot - blocks.size()) + ".";
    const std::string part   = name.substr(dot + 1);
    for (const auto& [key, value] : block) {
        if (starts_with(part, key)) {
            return prefix + value + part.substr(key.size());
        }
    }
    for (const auto& [key, value] : slices) {
        // These keys end without a dot, so the match must be whole or stop at a dot; a longer word
        // that merely starts alike is left alone.
        if (part == key || starts_with(part, key + ".")) {
            return prefix + value + part.substr(key.size());
        }
    }
    return prefix + part;
}

} // namespace PixArt
