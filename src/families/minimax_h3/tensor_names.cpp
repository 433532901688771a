/*
 * Rewrites the transformer's diffusers tensor names to the internal ones, block prefixes first and
 * then the inner parts, and picks out the LoRA tensors whose row halves are swapped.
 */
#include "families/minimax_h3/tensor_names.h"

#include <string>

#include "core/util.h"

namespace MiniMaxH3 {

std::string convert_dit_name(std::string name) {
    static const NamePairs prefixes = {
        {"transformer_blocks.", "blocks."},
        {"token_refiner.refiner_blocks.", "token_refiner.blocks."},
    };
    static const NamePairs map = {
        {".attn.to_q.weight", ".attn.qkv_proj.weight"},
        {".attn.to_k.weight", ".attn.qkv_proj.weight.1"},
        {".attn.to_v.weight", ".attn.qkv_proj.weight.2"},
        {".attn.to_out.0.", ".attn.out_proj."},
        {".ff.net.0.proj.", ".mlp.fc1."},
        {".ff.net.2.", ".mlp.fc2."},
    };
    replace_with_prefix_map(name, prefixes);
    replace_with_name_map(name, map);
    return name;
}

// Matches the diffusers spelling, so it must see the name before convert_dit_name turns
// .ff.net.0.proj. into .mlp.fc1.
bool lora_up_halves_swapped(const std::string& name) { return ends_with(name, ".ff.net.0.proj.weight.lora_up"); }

} // namespace MiniMaxH3
