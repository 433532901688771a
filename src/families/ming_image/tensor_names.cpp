/*
 * Renames stored tensors by substring tables, one for the transformer and one for the LLM text
 * encoder.
 */
#include "families/ming_image/tensor_names.h"

#include <string>

#include "core/util.h"

namespace MingImage {

std::string convert_dit_name(std::string name) {
    static const NamePairs map = {
        {"all_x_embedder.2-1.", "x_embedder."},
        {"all_final_layer.2-1.", "final_layer."},
        {"attention.norm_q.", "attention.q_norm."},
        {"attention.norm_k.", "attention.k_norm."},
    };
    replace_with_name_map(name, map);
    return name;
}

std::string convert_text_encoder_name(std::string name) {
    // Order counts, as the third pair matches what the second writes: "attention.dense." becomes
    // "self_attn.dense." and then "self_attn.o_proj.".
    static const NamePairs table = {
        {"thinker.", "backbone."},
        {"attention.", "self_attn."},
        {"self_attn.dense.", "self_attn.o_proj."},
        {"gate.proj.", "gate."},
    };
    if (!starts_with(name, "llm.")) {
        return name;
    }
    if (name == "llm.query_tokens") {
        name = "llm.query_tokens_dict.16x16";
    }
    replace_with_name_map(name, table);
    return name;
}

} // namespace MingImage
