/*
 * Turns GGUF tensor names of a vision tower into internal names by replacing fragments. A name
 * that mentions a deep-stack layer goes through one table and any other name through a second,
 * because the same fragment needs a different result in each: ffn_up. becomes linear_fc1. in a
 * merger but mlp.linear_fc1. in a block.
 */
#include "model/te/llm_vision_names.h"

#include <string>

#include "core/util.h"
#include "name_conversion/name_conversion.h"

namespace LLM {

namespace {

// Both deep-stack layer sets, 5, 11, 17 and 8, 16, 24, land on merger lists 0, 1 and 2.
const NamePairs& qwen3_vl_deepstack_table() {
    static const NamePairs table = {
        {"v.deepstack_merger_list.", "deepstack_merger_list."},
        {"v.deepstack.5.", "deepstack_merger_list.0."},
        {"v.deepstack.8.", "deepstack_merger_list.0."},
        {"v.deepstack.11.", "deepstack_merger_list.1."},
        {"v.deepstack.16.", "deepstack_merger_list.1."},
        {"v.deepstack.17.", "deepstack_merger_list.2."},
        {"v.deepstack.24.", "deepstack_merger_list.2."},
        {"fc1.", "linear_fc1."},
        {"fc2.", "linear_fc2."},
        {"ffn_up.", "linear_fc1."},
        {"ffn_down.", "linear_fc2."},
        {"ffn_norm.", "norm."},
    };
    return table;
}

const NamePairs& qwen3_vl_main_table() {
    // For example, v.blk.3.ffn_up.weight maps to blocks.3.mlp.linear_fc1.weight. The entry for
    // v.patch_embd.weight.1 is listed ahead of its own prefix, v.patch_embd.weight.
    static const NamePairs table = {
        {"mm.0.", "merger.linear_fc1."},
        {"mm.2.", "merger.linear_fc2."},
        {"v.post_ln.", "merger.norm."},
        {"v.position_embd.weight", "pos_embed.weight"},
        {"v.patch_embd.weight.1", "patch_embed.proj.1.weight"},
        {"v.patch_embd.weight", "patch_embed.proj.0.weight"},
        {"v.patch_embd.bias", "patch_embed.bias"},
        {"v.blk.", "blocks."},
        {"attn_qkv.", "attn.qkv."},
        {"attn_out.", "attn.proj."},
        {"ffn_up.", "mlp.linear_fc1."},
        {"ffn_down.", "mlp.linear_fc2."},
        {"ln1.", "norm1."},
        {"ln2.", "norm2."},
    };
    return table;
}

} // namespace

std::string convert_qwen3_vl_vision_name(std::string name) {
    // The test looks anywhere in the name, so text in front of the fragment does not hide a match.
    const bool deepstack = contains(name, "v.deepstack_merger_list.") || contains(name, "v.deepstack.");
    replace_with_name_map(name, deepstack ? qwen3_vl_deepstack_table() : qwen3_vl_main_table());
    return name;
}

} // namespace LLM
