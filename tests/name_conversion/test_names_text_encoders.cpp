/*
 * Checks how text-encoder tensor names from GGUF, open_clip and other layouts are brought to the
 * internal naming. The two converters are first tested on their own: convert_cond_stage_model_name
 * takes the name without its prefix, LLM::convert_qwen3_vl_vision_name takes the full name. A
 * third test sends stored names through convert_tensor_name, which chains the prefix rewrite and
 * these steps. The last one covers stored_as_transpose, which works on the stored name because the
 * conversion erases the difference it looks for.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/te/llm_vision_names.h"
#include "name_conversion/name_conversion.h"

namespace {

// Shared by two tests that fill it differently: ConvertedRest splits the stored name into prefix
// and name, while ThroughTheEntry leaves prefix empty and puts the full name in name.
struct NamesTextEncodersCase {
    // Passed to the converter beside the name and not part of its result, though it can decide
    // which rules apply.
    const char* prefix;
    const char* name;
    VXVersion version;
    // In ConvertedRest this is the rest without the prefix; in ThroughTheEntry it is the complete
    // internal name.
    const char* expected;
};

// The name's content picks the family of rules, so the same stored piece ends up differently:
// "blk.0.attn_q" becomes "block.0.layer.0.SelfAttention.q" under t5xxl but
// "layers.0.self_attn.q_proj" under llm. Order matters within a family too. "ffn_up_exps" contains
// "ffn_up", and "patch_embd.weight.1" begins with "patch_embd.weight"; if the shorter form were
// replaced first, the second name would come out as "proj.0.weight.1" instead of "proj.1.weight".
TEST(TextEncoderNames, ConvertedRest) {
    // Some rows guard the limits of a rule. The Ming-Image names change their "thinker" and
    // "query_tokens" parts only if prefix and version both fit, yet "attention.dense" is still
    // rewritten for the Qwen version. A resblocks name with an unknown tail such as "ls_1", or
    // with no tail at all, comes back whole, not half converted. Three spellings of the text
    // projection meet in "transformer.text_model.text_projection", which has no ".weight", while
    // "model.visual.proj" gains one. An empty name stays empty.
    const NamesTextEncodersCase cases[] = {
        // T5 from GGUF
        {"text_encoders.", "t5xxl.transformer.enc.blk.0.attn_q.weight", VERSION_FLUX,
         "t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight"},
        {"text_encoders.", "t5xxl.transformer.enc.output_norm.weight", VERSION_FLUX,
         "t5xxl.transformer.encoder.final_layer_norm.weight"},
        {"text_encoders.", "t5xxl.transformer.token_embd.weight", VERSION_SD3, "t5xxl.transformer.shared.weight"},
        {"text_encoders.", "t5xxl.transformer.enc.blk.23.ffn_gate.weight", VERSION_SD3,
         "t5xxl.transformer.encoder.block.23.layer.1.DenseReluDense.wi_0.weight"},
        {"text_encoders.", "t5xxl.transformer.enc.blk.0.attn_rel_b.weight", VERSION_SD3,
         "t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"},
        {"text_encoders.", "t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight", VERSION_SD3,
         "t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight"},
        // "t5xxl" wins over "llm" and the CLIP rules
        {"text_encoders.", "t5xxl.llm.blk.0.attn_q.weight", VERSION_FLUX, "t5xxl.llm.block.0.layer.0.SelfAttention.q.weight"},
        {"text_encoders.", "t5xxl.transformer.model.ln_final.weight", VERSION_FLUX,
         "t5xxl.transformer.model.ln_final.weight"},

        // LLM from GGUF: specific rows before the general ones
        {"text_encoders.", "llm.blk.3.ffn_up_exps.weight", VERSION_QWEN_IMAGE, "llm.model.layers.3.mlp.experts.up_proj.weight"},
        {"text_encoders.", "llm.blk.3.ffn_gate_inp.weight", VERSION_QWEN_IMAGE, "llm.model.layers.3.mlp.router.weight"},
        {"text_encoders.", "llm.blk.0.ffn_norm.weight", VERSION_QWEN_IMAGE,
         "llm.model.layers.0.post_attention_layernorm.weight"},
        {"text_encoders.", "llm.blk.0.attn_k_norm.weight", VERSION_QWEN_IMAGE, "llm.model.layers.0.self_attn.k_norm.weight"},
        {"text_encoders.", "llm.blk.0.attn_output.weight", VERSION_QWEN_IMAGE, "llm.model.layers.0.self_attn.o_proj.weight"},
        {"text_encoders.", "llm.blk.0.attn_sinks.weight", VERSION_QWEN_IMAGE, "llm.model.layers.0.self_attn.sinks"},
        {"text_encoders.", "llm.blk.0.layer_output_scale.weight", VERSION_QWEN_IMAGE, "llm.model.layers.0.layer_scalar"},
        {"text_encoders.", "llm.output_norm.weight", VERSION_QWEN_IMAGE, "llm.model.norm.weight"},
        {"text_encoders.", "llm.token_embd.weight", VERSION_QWEN_IMAGE, "llm.model.embed_tokens.weight"},
        // mixture-of-experts LLM
        {"text_encoders.", "llm.model.language_model.layers.2.attention.dense.weight", VERSION_LLADA_IMAGE,
         "llm.model.layers.2.self_attn.o_proj.weight"},
        {"text_encoders.", "llm.model.language_model.layers.2.attention.query_key_value.weight", VERSION_LLADA_IMAGE,
         "llm.model.layers.2.self_attn.query_key_value.weight"},
        {"text_encoders.", "llm.model.layers.2.mlp.experts.gate_proj", VERSION_LLADA_IMAGE,
         "llm.model.layers.2.mlp.experts.gate_proj.weight"},
        {"text_encoders.", "llm.model.language_model.embed_tokens.weight", VERSION_LLADA_IMAGE,
         "llm.model.embed_tokens.weight"},
        {"text_encoders.", "llm.model.language_model.word_embeddings.weight", VERSION_LLADA_IMAGE,
         "llm.model.embed_tokens.weight"},
        // LLM vision tower
        {"text_encoders.", "llm.visual.v.patch_embd.weight.1", VERSION_QWEN_IMAGE, "llm.visual.patch_embed.proj.1.weight"},
        {"text_encoders.", "llm.visual.v.patch_embd.weight", VERSION_QWEN_IMAGE, "llm.visual.patch_embed.proj.0.weight"},
        {"text_encoders.", "llm.visual.v.blk.1.attn_out.bias", VERSION_QWEN_IMAGE, "llm.visual.blocks.1.attn.proj.bias"},
        {"text_encoders.", "llm.visual.mm.2.weight", VERSION_QWEN_IMAGE, "llm.visual.merger.mlp.2.weight"},
        {"text_encoders.", "llm.visual.v.post_ln.bias", VERSION_QWEN_IMAGE, "llm.visual.merger.ln_q.bias"},

        // Ming-Image: only with the "text_encoders." prefix and version 52
        {"text_encoders.", "llm.query_tokens", VERSION_MING_IMAGE, "llm.query_tokens_dict.16x16"},
        {"text_encoders.", "llm.thinker.model.layers.0.attention.dense.weight", VERSION_MING_IMAGE,
         "llm.backbone.model.layers.0.self_attn.o_proj.weight"},
        {"text_encoders.", "llm.thinker.model.layers.0.mlp.gate.proj.weight", VERSION_MING_IMAGE,
         "llm.backbone.model.layers.0.mlp.gate.weight"},
        {"cond_stage_model.", "llm.query_tokens", VERSION_MING_IMAGE, "llm.query_tokens"},
        {"text_encoders.", "llm.query_tokens", VERSION_QWEN_IMAGE, "llm.query_tokens"},
        {"text_encoders.", "llm.thinker.model.layers.0.attention.dense.weight", VERSION_QWEN_IMAGE,
         "llm.thinker.model.layers.0.self_attn.o_proj.weight"},

        // open_clip and CLIP
        {"cond_stage_model.", "model.transformer.resblocks.11.attn.in_proj_weight", VERSION_SD2,
         "transformer.text_model.encoder.layers.11.self_attn.in_proj.weight"},
        {"cond_stage_model.", "model.transformer.resblocks.0.mlp.c_proj.bias", VERSION_SD2,
         "transformer.text_model.encoder.layers.0.mlp.fc2.bias"},
        {"cond_stage_model.", "model.visual.transformer.resblocks.3.mlp.c_fc.bias", VERSION_SD2,
         "transformer.vision_model.encoder.layers.3.mlp.fc1.bias"},
        {"cond_stage_model.", "model.transformer.resblocks.11.ls_1", VERSION_SD2, "model.transformer.resblocks.11.ls_1"},
        {"cond_stage_model.", "model.transformer.resblocks.11", VERSION_SD2, "model.transformer.resblocks.11"},
        {"cond_stage_model.", "model.ln_final.weight", VERSION_SD2, "transformer.text_model.final_layer_norm.weight"},
        {"cond_stage_model.1.", "model.text_projection", VERSION_SDXL, "transformer.text_model.text_projection"},
        {"cond_stage_model.", "model.visual.proj", VERSION_SD2, "transformer.visual_projection.weight"},
        {"cond_stage_model.", "transformer.vision_model.pre_layrnorm.bias", VERSION_SD1,
         "transformer.vision_model.pre_layernorm.bias"},
        {"cond_stage_model.", "transformer.text_projection.weight", VERSION_SD1, "transformer.text_model.text_projection"},
        {"cond_stage_model.1.", "model.text_projection.weight", VERSION_SDXL, "transformer.text_model.text_projection"},
        {"cond_stage_model.", "transformer.vision_model.visual_projection.weight", VERSION_SD1,
         "transformer.visual_projection.weight"},
        {"cond_stage_model.", "transformer.text_model.encoder.layers.0.mlp.fc1.weight", VERSION_SD1,
         "transformer.text_model.encoder.layers.0.mlp.fc1.weight"},
        {"text_encoders.", "clip_l.transformer.text_model.final_layer_norm.bias", VERSION_FLUX,
         "clip_l.transformer.text_model.final_layer_norm.bias"},
        {"cond_stage_model.", "", VERSION_SD1, ""},
    };
    for (const NamesTextEncodersCase& c : cases) {
        // The arguments go in as name, then prefix, the reverse of the order in the struct. Both
        // are C strings, so a swap would compile. The message joins them back into the full stored
        // name.
        EXPECT_EQ(convert_cond_stage_model_name(c.name, c.prefix, c.version), c.expected) << c.prefix << c.name;
    }
}

// This vision tower shares stored names with the one in ConvertedRest but has other targets:
// "v.post_ln" becomes "merger.norm" here and "merger.ln_q" there, and "mm.0" becomes
// "merger.linear_fc1" where the other keeps the number under "merger.mlp". The two rule sets
// therefore cannot be merged.
TEST(TextEncoderNames, VisionTowers) {
    // The number after "v.deepstack." is not the index in the merger list: 8 and 5 both become 0,
    // 16 becomes 1 and 24 becomes 2. A name already written as "deepstack_merger_list.1" keeps its
    // 1 and has just the last part renamed. The final row is an internal name, which must pass
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"text_encoders.llm.visual.v.deepstack.8.fc1.weight", "text_encoders.llm.visual.deepstack_merger_list.0.linear_fc1.weight"},
        {"text_encoders.llm.visual.v.deepstack.5.ffn_down.bias", "text_encoders.llm.visual.deepstack_merger_list.0.linear_fc2.bias"},
        {"text_encoders.llm.visual.v.deepstack.16.ffn_norm.weight", "text_encoders.llm.visual.deepstack_merger_list.1.norm.weight"},
        {"text_encoders.llm.visual.v.deepstack.24.fc2.weight", "text_encoders.llm.visual.deepstack_merger_list.2.linear_fc2.weight"},
        {"text_encoders.llm.visual.v.deepstack_merger_list.1.fc1.bias", "text_encoders.llm.visual.deepstack_merger_list.1.linear_fc1.bias"},
        {"text_encoders.llm.visual.v.blk.0.ffn_up.weight", "text_encoders.llm.visual.blocks.0.mlp.linear_fc1.weight"},
        {"text_encoders.llm.visual.v.blk.7.attn_qkv.bias", "text_encoders.llm.visual.blocks.7.attn.qkv.bias"},
        {"text_encoders.llm.visual.mm.0.weight", "text_encoders.llm.visual.merger.linear_fc1.weight"},
        {"text_encoders.llm.visual.v.post_ln.weight", "text_encoders.llm.visual.merger.norm.weight"},
        {"text_encoders.llm.visual.v.patch_embd.weight.1", "text_encoders.llm.visual.patch_embed.proj.1.weight"},
        {"text_encoders.llm.visual.v.patch_embd.weight", "text_encoders.llm.visual.patch_embed.proj.0.weight"},
        {"text_encoders.llm.visual.v.position_embd.weight", "text_encoders.llm.visual.pos_embed.weight"},
        {"text_encoders.llm.visual.blocks.0.attn.qkv.weight", "text_encoders.llm.visual.blocks.0.attn.qkv.weight"},
    };
    for (const auto& [name, expected] : cases) {
        // The full name goes in and comes out, prefix included, unlike with
        // convert_cond_stage_model_name.
        EXPECT_EQ(LLM::convert_qwen3_vl_vision_name(name), expected) << name;
    }
}

// The whole route: prefix rewrite, vision tower, then the text-encoder converter.
TEST(TextEncoderNames, ThroughTheEntry) {
    // Each row needs more than one step. "te3." first becomes "text_encoders.t5xxl.transformer.",
    // and only then does the name contain the "t5xxl" that selects the T5 rules.
    // "conditioner.embedders.1." becomes "cond_stage_model.1.", whereas embedder 0 loses its
    // number. In the LoRA row the underscores turn into dots except inside "self_attn" and
    // "q_proj", and "lora_up.weight" is turned round to "weight.lora_up", so that the tail follows
    // the parameter it belongs to.
    const NamesTextEncodersCase cases[] = {
        {"", "text_encoders.llm.model.visual.v.blk.0.ffn_up.weight", VERSION_QWEN_IMAGE_2_1,
         "text_encoders.llm.visual.blocks.0.mlp.linear_fc1.weight"},
        {"", "te3.enc.blk.1.attn_o.weight", VERSION_FLUX,
         "text_encoders.t5xxl.transformer.encoder.block.1.layer.0.SelfAttention.o.weight"},
        {"", "conditioner.embedders.1.model.transformer.resblocks.31.ln_2.weight", VERSION_SDXL,
         "cond_stage_model.1.transformer.text_model.encoder.layers.31.layer_norm2.weight"},
        {"", "conditioner.embedders.0.open_clip.model.positional_embedding", VERSION_SD2,
         "cond_stage_model.transformer.text_model.embeddings.position_embedding.weight"},
        {"", "text_encoders.llm.blk.5.attn_q.weight", VERSION_QWEN_IMAGE, "text_encoders.llm.model.layers.5.self_attn.q_proj.weight"},
        {"", "lora.lora_te2_text_model_encoder_layers_3_self_attn_q_proj.lora_up.weight", VERSION_SDXL,
         "lora.cond_stage_model.1.transformer.text_model.encoder.layers.3.self_attn.q_proj.weight.lora_up"},
    };
    for (const NamesTextEncodersCase& c : cases) {
        // The prefix field is left out on purpose, since finding and rewriting the prefix is part
        // of what this call is tested for.
        EXPECT_EQ(convert_tensor_name(c.name, c.version), c.expected) << c.name;
    }
}

// Both projection layouts reach one internal name; only open_clip's is stored
// transposed.
TEST(TextEncoderNames, OnlyTheOpenClipProjectionIsStoredTransposed) {
    // The bare "model.text_projection" under a text-encoder prefix is the transposed layout; the
    // same name with ".weight" is not. After conversion both read
    // "transformer.text_model.text_projection", which answers false, so a caller has to ask with
    // the stored name, before converting it. The row under "model.diffusion_model." has the same
    // ending and shows that the prefix counts as well.
    const std::pair<const char*, bool> cases[] = {
        {"conditioner.embedders.1.model.text_projection", true},
        {"cond_stage_model.1.model.text_projection", true},
        {"cond_stage_model.1.transformer.text_projection.weight", false},
        {"conditioner.embedders.1.model.text_projection.weight", false},
        {"text_encoders.clip_g.transformer.text_projection.weight", false},
        {"cond_stage_model.1.transformer.text_model.text_projection", false}, // already internal
        {"conditioner.embedders.1.model.transformer.resblocks.0.attn.in_proj_weight", false},
        {"model.diffusion_model.model.text_projection", false},
    };
    for (const auto& [name, transposed] : cases) {
        // All rows use the SDXL version, so the answers differ by name alone.
        EXPECT_EQ(stored_as_transpose(name, VERSION_SDXL), transposed) << name;
    }
}

} // namespace
