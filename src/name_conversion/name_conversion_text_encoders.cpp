// Text-encoder and vision-tower names to the internal (Hugging Face) ones:
// open_clip names of SD 2.x-style encoders, T5 names of GGUF files, llama-style
// GGUF names of the LLM encoders (and the names of the mixture-of-experts one),
// and GGUF names of the Qwen2.5-VL-style vision towers. Other vision towers'
// layouts live beside their encoder (model/te/llm_vision_names.h), where the
// records that read them point their tensor-name rules.
#include <string>
#include <unordered_map>
#include <utility>

#include "core/util.h"
#include "name_conversion/name_conversion.h"

namespace {

using ExactTable = std::unordered_map<std::string, std::string>;

// Both text-projection spellings end in the same internal name, which carries no ".weight", so
// these rows consume the suffix as well. The suffix-free "model.text_projection" of open_clip is
// handled by open_clip_whole_names() instead.
const NamePairs& clip_projection_table() {
    static const NamePairs table = {
        {"transformer.text_projection.weight", "transformer.text_model.text_projection"},
        {"model.text_projection.weight", "transformer.text_model.text_projection"},
        {"vision_model.visual_projection.weight", "visual_projection.weight"},
    };
    return table;
}

// The rows rewrite fragments of a name, so several act on one tensor: "enc.blk.0.attn_q.weight"
// becomes "encoder.block.0.layer.0.SelfAttention.q.weight". Attention lands in sub-layer 0 and the
// feed-forward part in sub-layer 1 of each block, with the gate as wi_0 and the up projection as
// wi_1. The closing dot of a key keeps it from matching a longer part name.
const NamePairs& t5_table() {
    static const NamePairs table = {
        {"enc.", "encoder."},
        {"blk.", "block."},
        {"output_norm.", "final_layer_norm."},
        {"attn_q.", "layer.0.SelfAttention.q."},
        {"attn_k.", "layer.0.SelfAttention.k."},
        {"attn_v.", "layer.0.SelfAttention.v."},
        {"attn_o.", "layer.0.SelfAttention.o."},
        {"attn_norm.", "layer.0.layer_norm."},
        {"ffn_norm.", "layer.1.layer_norm."},
        {"ffn_up.", "layer.1.DenseReluDense.wi_1."},
        {"ffn_down.", "layer.1.DenseReluDense.wo."},
        {"ffn_gate.", "layer.1.DenseReluDense.wi_0."},
        {"attn_rel_b.", "layer.0.SelfAttention.relative_attention_bias."},
        {"token_embd.", "shared."},
    };
    return table;
}

// The specific rows (expert weights, q/k norms) stand before the general ones.
const NamePairs& llm_table() {
    // "blk.3.ffn_norm.weight" becomes "model.layers.3.post_attention_layernorm.weight", since the
    // internal scheme names that norm after the step before it. "attn_post_norm." is a different
    // tensor with a similar target, so the two must not be merged. The sinks and output-scale rows
    // take ".weight" away because their internal names end without it.
    static const NamePairs table = {
        {"attn_sinks.weight", "self_attn.sinks"},
        {"token_embd.", "model.embed_tokens."},
        {"blk.", "model.layers."},
        {"attn_q.", "self_attn.q_proj."},
        {"attn_k.", "self_attn.k_proj."},
        {"attn_v.", "self_attn.v_proj."},
        {"attn_q_norm.", "self_attn.q_norm."},
        {"attn_k_norm.", "self_attn.k_norm."},
        {"attn_output.", "self_attn.o_proj."},
        {"attn_norm.", "input_layernorm."},
        {"attn_post_norm.", "post_attention_norm."},
        {"ffn_gate_inp.", "mlp.router."},
        {"ffn_gate_exps.", "mlp.experts.gate_proj."},
        {"ffn_up_exps.", "mlp.experts.up_proj."},
        {"ffn_down_exps.", "mlp.experts.down_proj."},
        {"ffn_down.", "mlp.down_proj."},
        {"ffn_gate.", "mlp.gate_proj."},
        {"ffn_up.", "mlp.up_proj."},
        {"ffn_post_norm.", "post_ffw_norm."},
        {"ffn_norm.", "post_attention_layernorm."},
        {"layer_output_scale.weight", "layer_scalar"},
        {"output_norm.", "model.norm."},
    };
    return table;
}

// The second patch-embedding weight ("v.patch_embd.weight.1") passes through
// the third row to "patch_embed.proj.0.weight.1", which the fourth finishes.
const NamePairs& llm_vision_table() {
    // A block name needs two rows: "v.blk.3.attn_q.weight" becomes "blocks.3.attn.q_proj.weight".
    // The rows depend on their order, so a new one belongs where no earlier row can rewrite its
    // key first.
    static const NamePairs table = {
        {"mm.", "merger.mlp."},
        {"v.post_ln.", "merger.ln_q."},
        {"v.patch_embd.weight", "patch_embed.proj.0.weight"},
        {"patch_embed.proj.0.weight.1", "patch_embed.proj.1.weight"},
        {"v.patch_embd.weight.1", "patch_embed.proj.1.weight"},
        {"v.blk.", "blocks."},
        {"attn_q.", "attn.q_proj."},
        {"attn_k.", "attn.k_proj."},
        {"attn_v.", "attn.v_proj."},
        {"attn_out.", "attn.proj."},
        {"ffn_down.", "mlp.down_proj."},
        {"ffn_gate.", "mlp.gate_proj."},
        {"ffn_up.", "mlp.up_proj."},
        {"ln1.", "norm1."},
        {"ln2.", "norm2."},
    };
    return table;
}

const NamePairs& moe_llm_table() {
    // Query, key and value stay one fused tensor here; only the path around it changes. For
    // example, "model.language_model.layers.0.attention.dense.weight" becomes
    // "model.layers.0.self_attn.o_proj.weight".
    static const NamePairs table = {
        {"model.language_model.word_embeddings.", "model.embed_tokens."},
        {"model.language_model.norm.", "model.norm."},
        {"model.language_model.lm_head.", "lm_head."},
        {"model.language_model.layers.", "model.layers."},
        {"attention.query_key_value.", "self_attn.query_key_value."},
        {"attention.dense.", "self_attn.o_proj."},
        {"attention.query_layernorm.", "self_attn.q_norm."},
        {"attention.key_layernorm.", "self_attn.k_norm."},
    };
    return table;
}

const ExactTable& open_clip_whole_names() {
    // Keys are whole names, so a name with a component prefix still in front of "model." finds
    // nothing. The two projections differ in their targets: the text one stays without a suffix,
    // while "model.visual.proj" gains ".weight".
    static const ExactTable table = {
        {"model.ln_final.bias", "transformer.text_model.final_layer_norm.bias"},
        {"model.ln_final.weight", "transformer.text_model.final_layer_norm.weight"},
        {"model.positional_embedding", "transformer.text_model.embeddings.position_embedding.weight"},
        {"model.token_embedding.weight", "transformer.text_model.embeddings.token_embedding.weight"},
        {"model.text_projection", "transformer.text_model.text_projection"},
        {"model.visual.class_embedding", "transformer.vision_model.embeddings.class_embedding"},
        {"model.visual.conv1.weight", "transformer.vision_model.embeddings.patch_embedding.weight"},
        {"model.visual.ln_post.bias", "transformer.vision_model.post_layernorm.bias"},
        {"model.visual.ln_post.weight", "transformer.vision_model.post_layernorm.weight"},
        {"model.visual.ln_pre.bias", "transformer.vision_model.pre_layernorm.bias"},
        {"model.visual.ln_pre.weight", "transformer.vision_model.pre_layernorm.weight"},
        {"model.visual.positional_embedding", "transformer.vision_model.embeddings.position_embedding.weight"},
        {"model.visual.proj", "transformer.visual_projection.weight"},
    };
    return table;
}

const ExactTable& vision_layer_norm_names() {
    // The keys hold the misspelling that Hugging Face CLIP vision checkpoints really use, so it
    // must not be corrected on the left side.
    static const ExactTable table = {
        {"transformer.vision_model.pre_layrnorm.weight", "transformer.vision_model.pre_layernorm.weight"},
        {"transformer.vision_model.pre_layrnorm.bias", "transformer.vision_model.pre_layernorm.bias"},
    };
    return table;
}

const ExactTable& open_clip_layer_parts() {
    // The keys are what follows the layer number, suffix included. The fused in_proj tensors are
    // only renamed, from "in_proj_weight" to "in_proj.weight"; nothing is split here.
    static const ExactTable table = {
        {"attn.in_proj_bias", "self_attn.in_proj.bias"},
        {"attn.in_proj_weight", "self_attn.in_proj.weight"},
        {"attn.out_proj.bias", "self_attn.out_proj.bias"},
        {"attn.out_proj.weight", "self_attn.out_proj.weight"},
        {"ln_1.bias", "layer_norm1.bias"},
        {"ln_1.weight", "layer_norm1.weight"},
        {"ln_2.bias", "layer_norm2.bias"},
        {"ln_2.weight", "layer_norm2.weight"},
        {"mlp.c_fc.bias", "mlp.fc1.bias"},
        {"mlp.c_fc.weight", "mlp.fc1.weight"},
        {"mlp.c_proj.bias", "mlp.fc2.bias"},
        {"mlp.c_proj.weight", "mlp.fc2.weight"},
    };
    return table;
}

const NamePairs& open_clip_layer_paths() {
    // Each path ends with the dot before the layer number, so the number starts exactly at the
    // length of the path.
    static const NamePairs table = {
        {"model.transformer.resblocks.", "transformer.text_model.encoder.layers."},
        {"model.visual.transformer.resblocks.", "transformer.vision_model.encoder.layers."},
    };
    return table;
}

// Replaces the name only on a hit; a miss leaves it as it was and returns false. The callers here
// ignore the result, because an unknown name is simply passed on.
bool lookup_exact(std::string& name, const ExactTable& table) {
    auto found = table.find(name);
    if (found == table.end()) {
        return false;
    }
    name = found->second;
    return true;
}

// Names of the mixture-of-experts LLM encoders of the LLaDA2 / Bailing
// architecture (model.language_model..., attention.query_key_value): an
// encoder architecture, applied to the LLM names of every version.
std::string convert_llada2_moe_te_name(std::string name) {
    replace_with_name_map(name, moe_llm_table());
    // Expert weights may be stored without a suffix, and the internal name needs one. A name that
    // already ends in ".weight" matches none of the three endings, so a second pass adds nothing.
    for (const char* expert : {"mlp.experts.gate_proj", "mlp.experts.up_proj", "mlp.experts.down_proj"}) {
        if (ends_with(name, expert)) {
            name += ".weight";
            break;
        }
    }
    return name;
}

} // namespace

// Tells whether a stored projection is laid out as the transpose of the internal one: open_clip
// multiplies by a bare matrix, where Hugging Face uses a linear layer's weight. It takes the
// stored name, not the converted one, and only reports; the caller has to do the transposing.
bool stored_as_transpose(const std::string& name, VXVersion version) {
    static const std::string kOpenClipProjection = "model.text_projection";
    // The dot in front matters: "transformer.text_model.text_projection" also ends in
    // "model.text_projection", but is already internal and must not count. This test also spares
    // other names the full conversion below.
    if (name != kOpenClipProjection && !ends_with(name, "." + kOpenClipProjection)) {
        return false;
    }
    const std::string converted = convert_tensor_name(name, version);
    return is_cond_stage_model_name(converted) && ends_with(converted, ".text_model.text_projection");
}

// Whole names are tried first, then layer names by path, number and part. A name found in a table
// now starts with "transformer.", so the loop below leaves it alone.
std::string convert_open_clip_to_hf_clip_name(std::string name) {
    lookup_exact(name, open_clip_whole_names());
    lookup_exact(name, vision_layer_norm_names());
    for (const auto& [open_clip_path, internal_path] : open_clip_layer_paths()) {
        if (!starts_with(name, open_clip_path)) {
            continue;
        }
        const size_t dot = name.find('.', open_clip_path.size());
        if (dot == std::string::npos) {
            continue;
        }
        // "model.transformer.resblocks.11.mlp.c_fc.weight" gives the number "11" and the part
        // "mlp.c_fc.weight", and becomes
        // "transformer.text_model.encoder.layers.11.mlp.fc1.weight". An unknown part leaves the
        // whole name unchanged, never half converted.
        auto part = open_clip_layer_parts().find(name.substr(dot + 1));
        if (part != open_clip_layer_parts().end()) {
            name = internal_path + name.substr(open_clip_path.size(), dot - open_clip_path.size()) + "." +
                   part->second;
        }
    }
    return name;
}

// Picks the scheme by a marker anywhere in the name: "t5xxl" first, then "llm", and the CLIP rules
// for the rest. A new encoder whose name contains one of these markers would be caught by that
// branch.
std::string convert_cond_stage_model_name(std::string name, const std::string& prefix, VXVersion version) {
    const ConvertTensorNameFn own_names = tensor_name_rules(version).text_encoders;
    // The version's own rules run before the choice of scheme and do not replace it: their result
    // goes through the tests below, so they can steer a name into another branch.
    if (own_names != nullptr && prefix == "text_encoders.") {
        name = own_names(std::move(name));
    }
    if (contains(name, "t5xxl")) {
        replace_with_name_map(name, t5_table());
        return name;
    }
    if (contains(name, "llm")) {
        // The vision tower has to be split off first, because the LLM table shares keys such as
        // "attn_q." but gives them other targets.
        if (contains(name, "llm.visual")) {
            replace_with_name_map(name, llm_vision_table());
            return name;
        }
        replace_with_name_map(name, llm_table());
        name = convert_llada2_moe_te_name(std::move(name));
        const std::string language_model = "llm.model.language_model.";
        // Catches what the expert table has no row for:
        // "llm.model.language_model.embed_tokens.weight" becomes "llm.model.embed_tokens.weight".
        // It looks only at the start of the name.
        if (starts_with(name, language_model)) {
            name.replace(0, language_model.size(), "llm.model.");
        }
        return name;
    }
    name = convert_open_clip_to_hf_clip_name(std::move(name));
    replace_with_name_map(name, clip_projection_table());
    return name;
}
