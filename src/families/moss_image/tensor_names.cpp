/*
 * Translates stored tensor names to internal ones through substitution tables. Transformer names
 * all go through their table, while text encoder names do so only under the "llm.blk." prefix.
 * Each table is built once, at its first use.
 */
#include "families/moss_image/tensor_names.h"

#include <string>

#include "core/util.h"

namespace MOSSImage {

namespace {

const NamePairs& linear_attention_name_map() {
    static const NamePairs map = {
        {"attn_post_norm.", "post_attention_layernorm."},
        {"post_attention_norm.", "post_attention_layernorm."},
        {"attn_qkv.", "linear_attn.in_proj_qkv."},
        {"attn_gate.", "linear_attn.in_proj_z."},
        {"ssm_conv1d.", "linear_attn.conv1d."},
        {"ssm_dt.bias", "linear_attn.dt_bias"},
        {"ssm_norm.", "linear_attn.norm."},
        {"ssm_out.", "linear_attn.out_proj."},
        {"ssm_alpha.", "linear_attn.in_proj_a."},
        {"ssm_beta.", "linear_attn.in_proj_b."},
        {"ssm_a", "linear_attn.A"},
    };
    return map;
}

} // namespace

std::string convert_dit_name(std::string name) {
    // Separate q, k and v weights become numbered pieces of one qkv weight: q takes the plain
    // name, k the suffix ".1" and v ".2", which keeps their order.
    static const NamePairs map = {
        {".proj.q.weight", ".proj.qkv.weight"},
        {".proj.k.weight", ".proj.qkv.weight.1"},
        {".proj.v.weight", ".proj.qkv.weight.2"},
    };
    replace_with_name_map(name, map);
    return name;
}

std::string convert_text_encoder_name(std::string name) {
    if (starts_with(name, "llm.blk.")) {
        replace_with_name_map(name, linear_attention_name_map());
    }
    return name;
}

} // namespace MOSSImage
