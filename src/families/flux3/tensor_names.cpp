/*
 * Renames diffusers tensors in two passes, block prefix first and layer second:
 * single_transformer_blocks.0.attn.to_q.weight becomes single_blocks.0.q_proj.weight.
 */
#include "families/flux3/tensor_names.h"

#include <string>

namespace Flux3 {

std::string convert_dit_name(std::string name) {
    static const NamePairs prefixes = {
        {"single_transformer_blocks.", "single_blocks."},
        {"mode_blocks.", "content_mode_blocks."},
    };
    // The dots on both sides of each key restrict a match to whole name parts.
    static const NamePairs map = {
        {".attn.to_q.", ".q_proj."},
        {".attn.to_k.", ".k_proj."},
        {".attn.to_v.", ".v_proj."},
        {".attn.to_out.0.", ".attn_out."},
        {".ff.linear_in.", ".mlp_in."},
        {".ff.linear_out.", ".mlp_out."},
    };
    replace_with_prefix_map(name, prefixes);
    replace_with_name_map(name, map);
    return name;
}

} // namespace Flux3
