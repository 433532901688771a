/*
 * Checks how tensor names from many checkpoint and LoRA layouts are turned into the names used
 * internally, depending on the model version. Most tests pass a literal name and version to
 * convert_tensor_name and compare the result with a literal expected string, so a wrong rule
 * cannot hide behind a computed expectation. The separator splitting, the map-based rewrite
 * helpers and the component predicates are also tested directly. The last test converts a large
 * mixed list on several threads at once, joins them, and then compares each result with a serial
 * conversion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "name_conversion/name_conversion.h"

namespace {

// One input and its expected result. The same struct serves the tests of convert_tensor_name and
// of convert_sep_to_dot, so it does not say which function is meant.
struct Case {
    // Label printed on failure; it plays no part in the conversion.
    const char* what;
    std::string name;
    // The same name can convert differently by version: clip_l.text_model.x goes under
    // cond_stage_model.transformer for VERSION_SDXL_VEGA but under
    // text_encoders.clip_l.transformer for VERSION_SVD. VERSION_COUNT stands for an unknown
    // version.
    VXVersion version;
    // Equal to the input name where the converter must leave it alone.
    std::string expected;
};

// Expected names are written out.
std::vector<Case> routing_cases() {
    // In the IP-Adapter rows the number selects an attention block, with a separate table for the
    // SDXL versions. Key 3 becomes input_blocks.4.1.transformer_blocks.1 for SDXL but
    // input_blocks.2.1.transformer_blocks.0 for SD1, and VERSION_FLUX uses the latter table too.
    // Number parsing stops at the first non-digit, so 5x counts as 5. Even keys, keys past the
    // table, non-numbers and numbers too large to hold leave the name unchanged. In the LoRA rows
    // the suffix is rewritten as well: .lora_down.weight becomes .weight.lora_down and lora_B
    // becomes lora_up.
    return {
        // IP-Adapter
        {"ip sdxl key 3", "ip_adapter.3.to_v_ip.weight", VERSION_SDXL,
         "model.diffusion_model.input_blocks.4.1.transformer_blocks.1.attn2.to_v_ip.weight"},
        {"ip sd1 key 3", "ip_adapter.3.to_v_ip.weight", VERSION_SD1,
         "model.diffusion_model.input_blocks.2.1.transformer_blocks.0.attn2.to_v_ip.weight"},
        {"ip sd1 key 1", "ip_adapter.1.to_k_ip.weight", VERSION_SD2,
         "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {"ip sd1 last key", "ip_adapter.31.to_k_ip.weight", VERSION_FLUX,
         "model.diffusion_model.middle_block.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {"ip sd1 past the table", "ip_adapter.33.to_k_ip.weight", VERSION_SD1, "ip_adapter.33.to_k_ip.weight"},
        {"ip sdxl key 9", "ip_adapter.9.to_k_ip.weight", VERSION_SDXL_SSD1B,
         "model.diffusion_model.input_blocks.7.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {"ip sdxl last key", "ip_adapter.139.to_k_ip.weight", VERSION_SDXL_INPAINT,
         "model.diffusion_model.middle_block.1.transformer_blocks.9.attn2.to_k_ip.weight"},
        {"ip sdxl past the table", "ip_adapter.141.to_k_ip.weight", VERSION_SDXL, "ip_adapter.141.to_k_ip.weight"},
        {"ip even key", "ip_adapter.2.to_k_ip.weight", VERSION_SD1, "ip_adapter.2.to_k_ip.weight"},
        {"ip three parts", "ip_adapter.1.weight", VERSION_SD1, "ip_adapter.1.weight"},
        {"ip parts after the fourth dropped", "ip_adapter.1.to_k_ip.weight.extra", VERSION_SD1,
         "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {"ip leading digits", "ip_adapter.5x.to_k_ip.weight", VERSION_SD1,
         "model.diffusion_model.input_blocks.4.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {"ip not a number", "ip_adapter.x.to_k_ip.weight", VERSION_SD1, "ip_adapter.x.to_k_ip.weight"},
        {"ip huge number", "ip_adapter.99999999999999999999999999.to_k_ip.weight", VERSION_SDXL,
         "ip_adapter.99999999999999999999999999.to_k_ip.weight"},
        {"ip image projection", "image_proj.proj.weight", VERSION_SD1, "ip_adapter.image_proj.proj.weight"},

        // LoRA keys
        {"lora underscore unet", "lora.lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight", VERSION_SD1,
         "lora.model.diffusion_model.input_blocks.1.1.proj_in.weight.lora_down"},
        {"lora te1 flux", "lora.lora_te1_text_model_encoder_layers_0_mlp_fc1.alpha", VERSION_FLUX,
         "lora.text_encoders.clip_l.transformer.text_model.encoder.layers.0.mlp.fc1.weight.alpha"},
        {"lora te1 sdxl", "lora.lora_te1_text_model_encoder_layers_0_mlp_fc1.alpha", VERSION_SDXL,
         "lora.cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight.alpha"},
        {"lora processor removed", "lora.unet.mid_block.attentions.0.transformer_blocks.0.attn1.processor.to_out_lora.up.weight",
         VERSION_SDXL, "lora.model.diffusion_model.middle_block.1.transformer_blocks.0.attn1.to_out.0.weight.lora_up"},
        {"lora flux block", "lora.single_transformer_blocks.0.attn.to_q.lora_B.weight", VERSION_FLUX,
         "lora.model.diffusion_model.single_blocks.0.linear1.weight.lora_up"},
        {"lora token refiner", "lora.token_refiner.blocks.0.lora_A", VERSION_HUNYUAN_VIDEO,
         "lora.model.diffusion_model.token_refiner.blocks.0.weight.lora_down"},
        {"lora diffusers transformer", "lora.transformer.transformer_blocks.1.attn.to_k.lora_A.default.weight",
         VERSION_QWEN_IMAGE, "lora.model.diffusion_model.transformer_blocks.1.attn.to_k.weight.lora_down"},
        {"lora diffusers unet fallback", "lora.down_blocks.0.resnets.0.conv1.lora_down.weight", VERSION_SD1,
         "lora.model.diffusion_model.input_blocks.1.0.in_layers.2.weight.lora_down"},
        {"lora lora.lora.", "lora.lora.unet.x_y.lora_mid.weight", VERSION_FLUX, "lora.model.diffusion_model.x_y.weight.lora_mid"},
        {"lora lycoris", "lora.lycoris_te1_text_model_x.hada_w1_a", VERSION_FLUX,
         "lora.text_encoders.clip_l.transformer.text_model.x.weight.hada_w1_a"},
        {"lora lycoris dot", "lora.lycoris.a_b.lokr_w2_b", VERSION_FLUX, "lora.a_b.weight.lokr_w2_b"},
        {"lora underscore marker above 13", "lora.lora_unet_double_blocks_0_img_attn_qkv.lora_up.weight", VERSION_FLUX,
         "lora.model.diffusion_model.double_blocks.0.img_attn.qkv.weight.lora_up"},
        {"lora underscores kept above 13", "lora.some_thing.alpha", VERSION_FLUX, "lora.some_thing.weight.alpha"},
        {"lora underscores split below 14", "lora.some_thing.alpha", VERSION_SD1, "lora.some.thing.weight.alpha"},
        {"lora krea2 tokens", "lora.lora_unet_text_fusion_proj.scale", VERSION_KREA2,
         "lora.model.diffusion_model.txtfusion.proj.weight.scale"},
        {"lora krea2 tokens elsewhere", "lora.lora_unet_text_fusion_proj.scale", VERSION_FLUX,
         "lora.model.diffusion_model.text.fusion.proj.weight.scale"},
        {"lora diff and diff_b", "lora.model.diffusion_model.a.diff_b", VERSION_COUNT,
         "lora.model.diffusion_model.a.bias.diff"},
        {"lora linear alpha", "lora.clip_l.text_model.fc.lora_linear", VERSION_FLUX,
         "lora.text_encoders.clip_l.transformer.text_model.fc.weight.alpha"},
        {"lora high-noise prefix untouched", "lora.model.high_noise_diffusion_model.x.lora_up.weight", VERSION_WAN2,
         "lora.model.high_noise_diffusion_model.x.weight.lora_up"},
        {"lora unknown name", "lora.foo.bar", VERSION_SD1, "lora.foo.bar"},
        {"lora alone", "lora.", VERSION_SD1, "lora."},
        {"not idempotent", "lora.x.weight.alpha", VERSION_FLUX, "lora.x.weight.weight.alpha"},

        // connectors and component prefixes
        {"connector zoduruv", "embeddings_connectors.x", VERSION_ZODURUV_U3, "text_encoders.ph3_image_connector.x"},
        {"connector dropped", "embeddings_connectors.x", VERSION_WAN2, "x"},
        {"connector text encoders", "embeddings_connectors.text_encoders.t5xxl.a", VERSION_WAN2,
         "text_encoders.t5xxl.a"},
        {"text_encoder.2 beats text_encoder.", "text_encoder.2.text_model.final_layer_norm.weight", VERSION_SDXL,
         "cond_stage_model.1.transformer.text_model.final_layer_norm.weight"},
        {"text_encoder.", "text_encoder.text_model.final_layer_norm.weight", VERSION_SDXL,
         "cond_stage_model.transformer.text_model.final_layer_norm.weight"},
        {"diffusers second encoder", "te.1.text_model.encoder.layers.0.mlp.fc1.weight", VERSION_SDXL,
         "cond_stage_model.1.transformer.text_model.encoder.layers.0.mlp.fc1.weight"},
        {"diffusers first encoder", "te.text_model.encoder.layers.0.mlp.fc1.weight", VERSION_SDXL,
         "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight"},
        {"te.10. is not te.1.", "te.10.x", VERSION_SDXL, "cond_stage_model.transformer.10.x"},
        {"te2.", "te2.text_model.x", VERSION_FLUX, "cond_stage_model.1.transformer.text_model.x"},
        {"te3.", "te3.a", VERSION_SD3, "text_encoders.t5xxl.transformer.a"},
        {"open_clip beats embedders.0", "conditioner.embedders.0.open_clip.model.token_embedding.weight", VERSION_SD2,
         "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight"},
        {"embedders.0", "conditioner.embedders.0.transformer.text_model.x", VERSION_SDXL,
         "cond_stage_model.transformer.text_model.x"},
        {"embedders.1", "conditioner.embedders.1.model.ln_final.weight", VERSION_SDXL,
         "cond_stage_model.1.transformer.text_model.final_layer_norm.weight"},
        {"clip_vision", "clip_vision.vision_model.x", VERSION_SD1, "cond_stage_model.transformer.vision_model.x"},
        {"clip_l sd", "clip_l.text_model.x", VERSION_SDXL_VEGA, "cond_stage_model.transformer.text_model.x"},
        {"clip_l other", "clip_l.text_model.x", VERSION_SVD, "text_encoders.clip_l.transformer.text_model.x"},
        {"clip_g sd", "clip_g.text_model.x", VERSION_SDXL, "cond_stage_model.1.transformer.text_model.x"},
        {"clip_g other", "clip_g.text_model.x", VERSION_SD3, "text_encoders.clip_g.transformer.text_model.x"},
        {"clip_l unknown version", "clip_l.text_model.x", VERSION_COUNT, "text_encoders.clip_l.transformer.text_model.x"},
        {"te1 sd", "te1.text_model.x", VERSION_SD1, "cond_stage_model.transformer.text_model.x"},
        {"te1 chroma", "te1.text_model.x", VERSION_CHROMA, "text_encoders.clip_l.transformer.text_model.x"},
        {"te1 ovis", "te1.text_model.x", VERSION_OVIS_IMAGE, "text_encoders.clip_l.transformer.text_model.x"},
        {"te1 flux.2", "te1.text_model.x", VERSION_FLUX2, "cond_stage_model.transformer.text_model.x"},
        {"text embedding projection", "text_encoders.llm.text_embedding_projection.weight", VERSION_LENS,
         "text_embedding_projection.weight"},
        {"text connector", "text_encoders.llm.text_connector.x", VERSION_ZODURUV_U3,
         "text_encoders.ph3_image_connector.x"},

        // LLM text-encoder parts
        {"moss linear attention", "text_encoders.llm.blk.0.ssm_dt.bias", VERSION_MOSS_IMAGE,
         "text_encoders.llm.model.layers.0.linear_attn.dt_bias"},
        {"moss names map in order", "text_encoders.llm.blk.1.attn_post_norm.ssm_a", VERSION_MOSS_IMAGE,
         "text_encoders.llm.model.layers.1.post_attention_layernorm.linear_attn.A"},
        {"linear attention only for moss", "text_encoders.llm.blk.0.ssm_dt.bias", VERSION_QWEN_IMAGE,
         "text_encoders.llm.model.layers.0.ssm_dt.bias"},
        {"vision tower", "text_encoders.llm.model.visual.blocks.0.attn.qkv.weight", VERSION_QWEN_IMAGE_2_1,
         "text_encoders.llm.visual.blocks.0.attn.qkv.weight"},
        {"no vision tower", "text_encoders.llm.model.visual.blocks.0.attn.qkv.weight", VERSION_QWEN_IMAGE,
         "text_encoders.llm.model.visual.blocks.0.attn.qkv.weight"},

        // diffusion network, autoencoder and the rest
        {"diffusion_model.", "diffusion_model.input_blocks.0.0.weight", VERSION_SD1,
         "model.diffusion_model.input_blocks.0.0.weight"},
        {"unet.", "unet.conv_in.weight", VERSION_SDXL,
         "model.diffusion_model.input_blocks.0.0.weight"},
        {"unknown version keeps diffusion names", "model.diffusion_model.down_blocks.0.x", VERSION_COUNT,
         "model.diffusion_model.down_blocks.0.x"},
        {"tiny autoencoder", "first_stage_model.decoder.conv_in.weight", VERSION_SDXS_512_DS, "tae.decoder.conv_in.weight"},
        {"tiny autoencoder from vae.", "vae.decoder.conv_in.weight", VERSION_SDXS_09, "tae.decoder.conv_in.weight"},
        {"quant conv", "vae.encoder.quant_conv.weight", VERSION_SD1,
         "first_stage_model.quant_conv.weight"},
        {"post quant conv, unknown version", "first_stage_model.decoder.post_quant_conv.bias", VERSION_COUNT,
         "first_stage_model.post_quant_conv.bias"},
        {"wan autoencoder", "vae.decoder.post_quant_conv.bias", VERSION_WAN2,
         "first_stage_model.decoder.post_quant_conv.bias"},
        {"video autoencoder unchanged", "first_stage_model.decoder.post_quant_conv.bias", VERSION_HUNYUAN_VIDEO,
         "first_stage_model.decoder.post_quant_conv.bias"},
        {"photomaker", "pmid.qformer_perceiver.x", VERSION_SDXL,
         "pmid.qformer_perceiver.x"},
        {"sdxl controlnet", "controlnet_cond_embedding.conv_in.weight", VERSION_SDXL,
         "input_hint_block.0.weight"},
        {"controlnet prefix only for sdxl", "controlnet_cond_embedding.conv_in.weight", VERSION_SD1,
         "controlnet_cond_embedding.conv_in.weight"},
        {"transformer_layes in_proj", "transformer_layes.0.attn.in_proj_weight", VERSION_COUNT,
         "transformer_layes.0.attn.in_proj.weight"},
        {"scale_weight", "model.diffusion_model.a.scale_weight", VERSION_COUNT, "model.diffusion_model.a.weight_scale"},
        {"unrecognised name", "foo.bar", VERSION_SD1, "foo.bar"},
        {"empty name", "", VERSION_SD1, ""},
    };
}

// Conversion must run once per name. The row labelled "not idempotent" shows why: a LoRA name that
// already ends in .weight.alpha gains a second .weight. Several other rows fix precedence between
// overlapping prefixes, such as text_encoder.2. over text_encoder., and te.10. not being taken for
// te.1. followed by a zero.
TEST(NameConversion, Routing) {
    for (const Case& c : routing_cases()) {
        // A non-fatal check, so one run reports all the failing rows instead of stopping at the
        // first.
        EXPECT_EQ(convert_tensor_name(c.name, c.version), c.expected) << c.what << ": " << c.name;
    }
}

// The prefix is removed and the rest is kept as it stands, with no further block renaming,
// whatever the version.
TEST(NameConversion, ControlModelPrefixForEveryVersion) {
    // The bound is inclusive on purpose: VERSION_COUNT itself is passed as the unknown version.
    for (int v = 0; v <= VERSION_COUNT; v++) {
        // The upscaler version has its own converter that receives every name, so the prefix rule
        // does not apply to it; the next test covers that version.
        if (v == VERSION_ESRGAN) {
            continue;
        }
        EXPECT_EQ(convert_tensor_name("control_model.input_blocks.1.1.proj_in.weight", (VXVersion)v),
                  "input_blocks.1.1.proj_in.weight")
            << v;
    }
}

// Names other routes would rewrite all go to the upscaler's converter, which
// leaves names outside its table as they are.
TEST(NameConversion, EsrganTakesEveryName) {
    // For contrast, VERSION_SD1 turns image_proj.proj.weight into
    // ip_adapter.image_proj.proj.weight, and a vae. prefix is normally replaced. Here each name
    // must come back untouched, which shows that the version is examined before any prefix rule.
    for (const char* name : {"image_proj.proj.weight", "ip_adapter.1.to_k_ip.weight", "lora.lora_unet_a_b.alpha",
                             "vae.decoder.conv_in.weight", "te.1.text_model.x"}) {
        EXPECT_EQ(convert_tensor_name(name, VERSION_ESRGAN), name) << name;
    }
    // A name that is in the upscaler's table is still renamed, so the loop above does not pass
    // merely because the converter does nothing.
    EXPECT_EQ(convert_tensor_name("model.0.weight", VERSION_ESRGAN), "conv_first.weight");
}

// A version value below zero or past the enumeration must behave exactly like VERSION_COUNT rather
// than fall into some family's rules.
TEST(NameConversion, VersionsOutsideTheTableAreUnknown) {
    // These names are sensitive to the version. With an unknown version clip_l.text_model.x goes
    // to text_encoders.clip_l.transformer, whereas treating the value as an SD version would send
    // it to cond_stage_model.transformer and fail the comparison.
    for (const char* name : {"clip_l.text_model.x", "lora.lora_te1_text_model_x.alpha", "vae.decoder.conv_in.weight",
                             "embeddings_connectors.x"}) {
        // The expected value is computed, not written out: this test asks only that the two
        // conversions agree. The literal results for VERSION_COUNT are held by the routing cases.
        EXPECT_EQ(convert_tensor_name(name, (VXVersion)-3), convert_tensor_name(name, VERSION_COUNT)) << name;
        EXPECT_EQ(convert_tensor_name(name, (VXVersion)1000), convert_tensor_name(name, VERSION_COUNT)) << name;
    }
}

// LoRA keys already written with dots keep their underscores for the SD 1.x,
// SD 2.x and SDXL versions too: only underscore-joined keys are split.
TEST(NameConversion, DottedLoraKeysKeepTheirUnderscores) {
    // Splitting these names would break them: time_embed would become time.embed and attn_1 would
    // become attn.1, matching no tensor of the model. Only the suffix changes, from
    // .lora_down.weight to .weight.lora_down. The deciding point is the known component prefix
    // after lora., not the mere presence of dots, since lora.some_thing.alpha also contains dots
    // and is still split.
    const Case cases[] = {
        {"internal unet name", "lora.model.diffusion_model.time_embed.0.lora_down.weight", VERSION_SD1,
         "lora.model.diffusion_model.time_embed.0.weight.lora_down"},
        {"internal sdxl name", "lora.model.diffusion_model.label_emb.0.0.lora_up.weight", VERSION_SDXL,
         "lora.model.diffusion_model.label_emb.0.0.weight.lora_up"},
        {"internal name of another layout", "lora.model.diffusion_model.img_in.alpha", VERSION_SD2,
         "lora.model.diffusion_model.img_in.weight.alpha"},
        {"internal text encoder name", "lora.cond_stage_model.transformer.text_model.final_layer_norm.lora_down.weight",
         VERSION_SD1, "lora.cond_stage_model.transformer.text_model.final_layer_norm.weight.lora_down"},
        {"internal autoencoder name", "lora.first_stage_model.decoder.mid.attn_1.q.lora_up.weight", VERSION_SD1,
         "lora.first_stage_model.decoder.mid.attn_1.q.weight.lora_up"},
        // Underscore-joined keys are still split.
        {"underscore-joined key", "lora.lora_te_text_model_encoder_layers_0_mlp_fc1.lora_down.weight", VERSION_SD1,
         "lora.cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight.lora_down"},
        {"underscore-joined key without a marker", "lora.some_thing.alpha", VERSION_SDXL, "lora.some.thing.weight.alpha"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert_tensor_name(c.name, c.version), c.expected) << c.what;
    }
}

// Tests the splitter by itself, before any component prefix is replaced. Underscores become dots
// except inside known tokens, which have to survive whole because their underscores belong to the
// layer name.
TEST(NameConversion, SepToDot) {
    // In the first row text_model, self_attn, k_proj and lora_down are kept while the underscores
    // between tokens turn into dots. Every occurrence of a token is protected, so a_to_k_b_to_k_c
    // gives a.to_k.b.to_k.c. The lokr tokens count only with their leading dot: x_y.lokr_w1_a
    // keeps lokr_w1_a, but xlokr_w1 becomes xlokr.w1. Some tokens depend on the version:
    // refiner_blocks stays whole for VERSION_KREA2 and is split for VERSION_FLUX.
    const Case cases[] = {
        {"text encoder key", "te1_text_model_encoder_layers_0_self_attn_k_proj.weight.lora_down", VERSION_SD1,
         "te1.text_model.encoder.layers.0.self_attn.k_proj.weight.lora_down"},
        {"unet key", "unet_input_blocks_4_1_transformer_blocks_0_attn1_to_q.weight.lora_up", VERSION_SD1,
         "unet.input_blocks.4.1.transformer_blocks.0.attn1.to_q.weight.lora_up"},
        {"repeated token", "a_to_k_b_to_k_c", VERSION_SD1, "a.to_k.b.to_k.c"},
        {"lokr token with its dot", "x_y.lokr_w1_a", VERSION_SD1, "x.y.lokr_w1_a"},
        {"lokr token needs its dot", "xlokr_w1", VERSION_SD1, "xlokr.w1"},
        {"krea2 tokens", "unet_refiner_blocks_0_x", VERSION_KREA2, "unet.refiner_blocks.0.x"},
        {"krea2 tokens only for krea2", "unet_refiner_blocks_0_x", VERSION_FLUX, "unet.refiner.blocks.0.x"},
        {"no underscores", "a.b", VERSION_SD1, "a.b"},
    };
    for (const Case& c : cases) {
        // Calls the splitter directly, so the expected names still start with te1. or unet. and
        // have not been moved to an internal prefix.
        EXPECT_EQ(convert_sep_to_dot(c.name, c.version), c.expected) << c.what;
    }
}

// Pins down how the two helpers choose a match, because the order of entries matters for one kind
// of map and not for the other.
TEST(NameConversion, RewriteHelpers) {
    std::string name = "abcabc";
    // The pairs run in sequence on the same string: abcabc becomes aXcabc, then Ycabc, and the
    // empty key matches at the start and gives ^Ycabc. The last key is not found and changes
    // nothing.
    replace_with_name_map(name, {{"b", "X"}, {"aX", "Y"}, {"", "^"}, {"zz", "never"}});
    EXPECT_EQ(name, "^Ycabc"); // first occurrence only; later pairs see earlier results

    // Both helpers edit the string in place, so the input is set again before each call.
    name = "text_encoder.2.x";
    // With an ordered list the general key placed first wins and the specific one is never
    // reached. A list of this kind needs its longer prefixes ahead of the shorter ones they begin
    // with.
    replace_with_prefix_map(name, NamePairs{{"text_encoder.", "A."}, {"text_encoder.2.", "B."}});
    EXPECT_EQ(name, "A.2.x"); // ordered: the first matching key
    name = "text_encoder.2.x";
    // The same two entries in the same order give a different result, since a PrefixTable does not
    // depend on the order in which its entries are written.
    replace_with_prefix_map(name, PrefixTable{{"text_encoder.", "A."}, {"text_encoder.2.", "B."}});
    EXPECT_EQ(name, "B.x"); // table: the longest matching key
    name = "other.x";
    // With no matching key the name is left as it was.
    replace_with_prefix_map(name, PrefixTable{{"text_encoder.", "A."}});
    EXPECT_EQ(name, "other.x");
}

// Each predicate looks at the start of the name, after skipping at most one lora. prefix. In these
// rows no name belongs to more than one component.
TEST(NameConversion, ComponentPredicates) {
    // One name with the answer expected from each of the three predicates.
    struct Row {
        const char* name;
        bool cond, diffusion, first_stage;
    };
    // lora.vae.x is a first-stage name, but lora.lora.vae.x is not, because just one lora. is
    // skipped. A bare lora. leaves nothing to classify, and diffusion_model.x does not count
    // without its leading model. part. The empty name must give false everywhere.
    const Row rows[] = {
        {"cond_stage_model.1.transformer.x", true, false, false},
        {"lora.text_encoders.clip_l.x", true, false, false},
        {"conditioner.embedders.0.x", true, false, false},
        {"lora.model.diffusion_model.x", false, true, false},
        {"model.diffusion_model.x", false, true, false},
        {"lora.vae.x", false, false, true},
        {"first_stage_model.x", false, false, true},
        {"lora.lora.vae.x", false, false, false},
        {"lora.", false, false, false},
        {"diffusion_model.x", false, false, false},
        {"", false, false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(is_cond_stage_model_name(r.name), r.cond) << r.name;
        EXPECT_EQ(is_diffusion_model_name(r.name), r.diffusion) << r.name;
        EXPECT_EQ(is_first_stage_model_name(r.name), r.first_stage) << r.name;
    }
}

// Tables are built on first use while eight threads convert at once; every
// thread must see what one thread sees afterwards.
TEST(NameConversion, ConcurrentConversionsMatchSerial) {
    // The stems are picked to reach many different routes, so that many of the lookup tables are
    // requested during the concurrent phase. foo.bar adds a name that no rule recognises.
    const std::vector<std::string> stems = {
        "lora.lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight",
        "lora.lora_te1_text_model_encoder_layers_0_mlp_fc1.alpha",
        "lora.single_transformer_blocks.0.attn.to_q.lora_B.weight",
        "lora.lycoris_te1_text_model_x.hada_w1_a",
        "ip_adapter.3.to_v_ip.weight",
        "image_proj.proj.weight",
        "te.1.text_model.encoder.layers.0.mlp.fc1.weight",
        "text_encoder.2.text_model.final_layer_norm.weight",
        "conditioner.embedders.0.open_clip.model.ln_final.weight",
        "clip_g.text_model.x",
        "embeddings_connectors.x",
        "text_encoders.llm.blk.0.ssm_dt.bias",
        "text_encoders.llm.model.visual.blocks.0.attn.qkv.weight",
        "vae.encoder.quant_conv.weight",
        "first_stage_model.decoder.conv_in.weight",
        "control_model.input_blocks.1.1.proj_in.weight",
        "controlnet_cond_embedding.conv_in.weight",
        "unet.mid_block.resnets.1.conv1.weight",
        "model.diffusion_model.a.scale_weight",
        "foo.bar",
    };
    // A name paired with its version, fixed before the threads start and only read by them.
    struct Item {
        std::string name;
        VXVersion version;
    };
    std::vector<Item> items;
    // Each pass adds one item, so the loop ends with exactly 100000 of them.
    for (size_t i = 0; items.size() < 100000; i++) {
        const std::string& stem = stems[i % stems.size()];
        // The version advances after a full pass over the 20 stems: items 0 to 19 use version 0
        // and items 20 to 39 use version 1. The modulus is VERSION_COUNT + 1 so that the unknown
        // version takes part as well.
        const VXVersion version = (VXVersion)((i / stems.size()) % (VERSION_COUNT + 1));
        // Every third item keeps the plain stem, and the others gain a numeric part: item 5 ends
        // in .5 and item 8 in .1. This mixes names that match a rule in full with names that match
        // by prefix alone.
        items.push_back({stem + (i % 3 == 0 ? "" : "." + std::to_string(i % 7)), version});
    }

    const int n_threads = 8;
    // All the result slots exist before any thread starts. Each thread writes only to its own row
    // and nothing is resized, so the writes need no lock.
    std::vector<std::vector<std::string>> results(n_threads, std::vector<std::string>(items.size()));
    // Counts the threads that have started and acts as the starting gate.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) {
        // The index is captured by value because the loop variable changes while threads are
        // running. Everything else is captured by reference, which is valid because the threads
        // are joined before those objects go out of scope.
        threads.emplace_back([&, t] {
            ready++;
            // Busy-waits until all eight threads have arrived, so their first conversions overlap.
            // Without the gate an early thread could build the tables before the others begin, and
            // the race would go untested.
            while (ready.load() < n_threads) {
            }
            for (size_t i = 0; i < items.size(); i++) {
                results[t][i] = convert_tensor_name(items[i].name, items[i].version);
            }
        });
    }
    // Joining makes the threads' writes visible here, so the results can be read without a lock.
    // It is also required before the vector is destroyed, since destroying a joinable std::thread
    // terminates the program.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < items.size(); i++) {
        // The serial pass has to come after the join. Run earlier, it would build the tables on
        // one thread and leave nothing to be built concurrently.
        const std::string serial = convert_tensor_name(items[i].name, items[i].version);
        for (int t = 0; t < n_threads; t++) {
            // A fatal check stops at the first mismatch; with 800000 comparisons, one broken table
            // could otherwise flood the log.
            ASSERT_EQ(results[t][i], serial) << "thread " << t << " item " << i;
        }
    }
}

} // namespace
