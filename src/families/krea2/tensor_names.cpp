/*
 * Renames diffusers tensor names to the internal ones in two passes over fixed tables, first the
 * leading module name and then the parts inside it. The tables are built once, on the first call.
 */
#include "families/krea2/tensor_names.h"

#include <string>

namespace Krea2 {

std::string convert_dit_name(std::string name) {
    static const NamePairs prefixes = {
        {"img_in.", "first."},
        {"time_embed.linear_1.", "tmlp.0."},
        {"time_embed.linear_2.", "tmlp.2."},
        {"time_mod_proj.", "tproj.1."},
        {"txt_in.linear_1.", "txtmlp.1."},
        {"txt_in.linear_2.", "txtmlp.3."},
        {"text_fusion.", "txtfusion."},
        {"transformer_blocks.", "blocks."},
        {"final_layer.", "last."},
    };
    static const NamePairs map = {
        {"attn.to_out.0.", "attn.wo."},
        {"attn.to_out.", "attn.wo."},
        {"attn.to_gate.", "attn.gate."},
        {"attn.to_q.", "attn.wq."},
        {"attn.to_k.", "attn.wk."},
        {"attn.to_v.", "attn.wv."},
        {"ff.gate.", "mlp.gate."},
        {"ff.up.", "mlp.up."},
        {"ff.down.", "mlp.down."},
        {"txt_in.norm.", "txtmlp.0."},
        {"last.norm.weight", "last.norm.scale"},
        {"last.modulation.weight", "last.modulation.lin"},
    };
    // Prefixes go first because the second table expects their results: "final_layer.norm.weight"
    // becomes "last.norm.weight" here and "last.norm.scale" in the next pass.
    replace_with_prefix_map(name, prefixes);
    replace_with_name_map(name, map);
    return name;
}

} // namespace Krea2
