/*
 * Checks how a loader decides which model version a set of tensors belongs to, and how that
 * decision meets name conversion. The first tests put hand-made entries straight into a loader's
 * catalogue, so detection runs on names, extents and order with no file behind them. Others
 * examine the registry's detection records, or replace one for a moment to show that pass and rank
 * settle a tie. The last group writes real safetensors files, adds them under prefixes and expects
 * the same version before and after the names are converted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "families/flux/tensor_names.h"
#include "model_io/model_loader.h"
#include "model_io/safetensors_io.h"
#include "name_conversion/name_conversion.h"
#include "registry/model_registry.h"
#include "support/capture.h"
#include "support/version_override.h"

namespace fs = std::filesystem;

namespace {

// One catalogue entry: name, extents (library order) and packed 4-bit kind.
struct Entry {
    // Filled by position, so a case can stop early: {kMiddle} alone is a one-element F32 tensor
    // with kind 0, for rules that ask whether a name exists. Cases with kind 1 or 2 expect the
    // first extent to count double, so {512, 640} passes for a key 1024 wide and 64 input channels
    // pass for 128.
    std::string name;
    std::vector<int64_t> ne = {1};
    int32_t w4_kind         = 0;
    ggml_type type          = GGML_TYPE_F32;
};

// Inserts in the order of the vector, and that order is part of the input: two cases hold the same
// entries in swapped order and expect different versions. File index and offset stay 0, as there
// is no file to point into.
TensorStorageMap catalogue(const std::vector<Entry>& entries) {
    TensorStorageMap map;
    for (const Entry& e : entries) {
        TensorStorage t(e.name, e.type, e.ne.data(), (int)e.ne.size(), 0, 0);
        t.w4_convrot_kind = e.w4_kind;
        map.insert({e.name, t});
    }
    return map;
}

// Fills the catalogue directly instead of calling add_file, so the loader has no sources and the
// answer rests on the entries alone. VERSION_COUNT means that nothing was recognised.
VXVersion detect(const std::vector<Entry>& entries) {
    ModelLoader loader;
    loader.tensor_storage_map = catalogue(entries);
    return loader.get_vx_version();
}

// Stored names shared by the SD cases. The token embedding's first extent gives the text encoder's
// width and the UNet input's third extent the input channels, while the mere presence of the
// middle block separates full models from reduced ones.
const char* kTokenEmbedding = "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight";
const char* kUnetInput      = "model.diffusion_model.input_blocks.0.0.weight";
const char* kMiddle         = "model.diffusion_model.middle_block.1.proj_in.weight";

// An SD-style UNet with a text encoder of the given width and input channels.
std::vector<Entry> sd_unet(int64_t token_width, int64_t in_channels, std::vector<Entry> more = {}) {
    // There is no middle block unless the caller adds it, so sd_unet(768, 4) by itself stands for
    // the reduced SDXS 512 and becomes SD 1.x once kMiddle is passed in.
    std::vector<Entry> entries = {{kTokenEmbedding, {token_width, 49408}},
                                  {kUnetInput, {3, 3, in_channels, 320}},
                                  {"model.diffusion_model.input_blocks.1.0.in_layers.0.weight", {320}}};
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// The double block marks the family, and the added entries pick the member. With img_in it is the
// first extent that decides: 64 is plain Flux, 128 the control variant, 384 fill and 196 Flex.2.
std::vector<Entry> flux(std::vector<Entry> more) {
    std::vector<Entry> entries = {{"model.diffusion_model.double_blocks.0.img_attn.qkv.weight", {3072, 9216}}};
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// norm_k marks the family and is enough for VERSION_WAN2. The last extent of patch_embedding then
// separates i2v (184320) from ti2v (147456), and an image embedding beside the latter leads back
// to VERSION_WAN2.
std::vector<Entry> wan(std::vector<Entry> more) {
    std::vector<Entry> entries = {{"model.diffusion_model.blocks.0.cross_attn.norm_k.weight", {5120}}};
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// what goes into the failure output, since the cases share one loop and a line number would not
// tell them apart.
struct DetectCase {
    const char* what;
    std::vector<Entry> entries;
    VXVersion expected;
};

TEST(ModelVersion, Detection) {
    const std::string dm = "model.diffusion_model.";
    // In the SD 1.x and 2.x rows a width of 768 leads to the former and 1024 to the latter, while
    // 9 input channels mean inpaint, 8 pix2pix and 4 the plain model. A width of 512 gives no
    // version there, yet is accepted once an entry of the second encoder makes the model SDXL. An
    // attention key 1024 wide selects SDXS 09; at 640 the same entry leaves the SD 2 tiny UNet.
    const DetectCase cases[] = {
        {"empty catalogue", {}, VERSION_COUNT},
        {"autoencoder only", {{"first_stage_model.decoder.conv_in.weight", {3, 3, 4, 512}}}, VERSION_COUNT},

        // SD 1.x / 2.x
        {"sd1", sd_unet(768, 4, {{kMiddle}}), VERSION_SD1},
        {"sd1 inpaint", sd_unet(768, 9, {{kMiddle}}), VERSION_SD1_INPAINT},
        {"sd1 pix2pix", sd_unet(768, 8, {{kMiddle}}), VERSION_SD1_PIX2PIX},
        {"sd1 tiny unet", sd_unet(768, 4, {{dm + "output_blocks.7.1.norm.weight"}}), VERSION_SD1_TINY_UNET},
        {"sdxs 512", sd_unet(768, 4), VERSION_SDXS_512_DS},
        {"sd2", sd_unet(1024, 4, {{kMiddle}}), VERSION_SD2},
        {"sd2 inpaint", sd_unet(1024, 9, {{kMiddle}}), VERSION_SD2_INPAINT},
        {"sd2 tiny unet", sd_unet(1024, 4), VERSION_SD2_TINY_UNET},
        {"sdxs 09", sd_unet(1024, 4, {{dm + "output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight", {1024, 640}}}),
         VERSION_SDXS_09},
        {"sdxs 09 packed key", sd_unet(1024, 4, {{dm + "output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight", {512, 640}, 1}}),
         VERSION_SDXS_09},
        {"narrow key", sd_unet(1024, 4, {{dm + "output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight", {640, 640}}}),
         VERSION_SD2_TINY_UNET},
        {"open_clip token embedding", {{"cond_stage_model.model.token_embedding.weight", {1024, 49408}}, {kMiddle}},
         VERSION_SD2},
        {"other token width", sd_unet(512, 4, {{kMiddle}}), VERSION_COUNT},

        // SDXL
        {"sdxl", sd_unet(768, 4, {{"conditioner.embedders.1.model.ln_final.weight"}, {kMiddle}}), VERSION_SDXL},
        {"sdxl second encoder first",
         {{"cond_stage_model.1.transformer.x"}, {kUnetInput, {3, 3, 4, 320}}, {kMiddle}}, VERSION_SDXL},
        {"sdxl any token width", sd_unet(512, 4, {{"conditioner.embedders.1.x"}, {kMiddle}}), VERSION_SDXL},
        {"sdxl by class embedding", sd_unet(768, 4, {{dm + "label_emb.0.0.weight"}, {kMiddle}}), VERSION_SDXL},
        {"sdxl inpaint", sd_unet(768, 9, {{"conditioner.embedders.1.x"}}), VERSION_SDXL_INPAINT},
        {"sdxl pix2pix", sd_unet(768, 8, {{"conditioner.embedders.1.x"}}), VERSION_SDXL_PIX2PIX},
        {"ssd1b", sd_unet(768, 4, {{"conditioner.embedders.1.x"}, {dm + "output_blocks.3.1.transformer_blocks.1.x"}}),
         VERSION_SDXL_SSD1B},
        {"vega", sd_unet(768, 4, {{"conditioner.embedders.1.x"}}), VERSION_SDXL_VEGA},
        {"sdxl diffusers stored names",
         {{"unet.conv_in.weight", {3, 3, 4, 320}}, {"unet.down_blocks.0.resnets.0.conv1.weight"},
          {"unet.mid_block.resnets.1.conv1.weight"}, {"te.1.text_model.final_layer_norm.weight"}},
         VERSION_SDXL},
        {"svd", sd_unet(1024, 8, {{dm + "input_blocks.8.0.time_mixer.mix_factor"}}), VERSION_SVD},

        // Flux family
        {"flux", flux({{dm + "img_in.weight", {64, 3072}}}), VERSION_FLUX},
        {"flux control", flux({{dm + "img_in.weight", {128, 3072}}}), VERSION_FLUX_CONTROLS},
        {"flux control packed", flux({{dm + "img_in.weight", {64, 3072}, 2}}), VERSION_FLUX_CONTROLS},
        {"flux fill", flux({{dm + "img_in.weight", {384, 3072}}}), VERSION_FLUX_FILL},
        {"flex.2", flux({{dm + "img_in.weight", {196, 3072}}}), VERSION_FLEX_2},
        {"chroma", flux({{dm + "distilled_guidance_layer.in_proj.weight"}}), VERSION_CHROMA},
        {"longcat", flux({{dm + "txt_in.weight", {3584, 3072}}}), VERSION_LONGCAT_IMAGE},
        {"single transformer blocks", {{dm + "single_transformer_blocks.0.x"}}, VERSION_FLUX},
        {"chroma radiance", flux({{dm + "nerf_final_layer_conv.weight"}}), VERSION_CHROMA_RADIANCE},
        {"ovis", {{dm + "double_blocks.0.img_mlp.gate_proj.weight"}}, VERSION_OVIS_IMAGE},
        {"flux.2", flux({{dm + "double_stream_modulation_img.lin.weight"}, {dm + "single_blocks.47.linear1.weight"}}),
         VERSION_FLUX2},
        {"flux.2 klein", flux({{dm + "double_stream_modulation_img.lin.weight"}}), VERSION_FLUX2_KLEIN},

        // Wan family
        {"wan", wan({}), VERSION_WAN2},
        {"wan i2v", wan({{dm + "patch_embedding.weight", {2, 2, 1, 184320}}}), VERSION_WAN2_2_I2V},
        {"wan ti2v", wan({{dm + "patch_embedding.weight", {2, 2, 1, 147456}}}), VERSION_WAN2_2_TI2V},
        {"wan ti2v with image embedding",
         wan({{dm + "patch_embedding.weight", {2, 2, 1, 147456}}, {dm + "img_emb.proj.0.weight"}}), VERSION_WAN2},
        {"wan s2v", wan({{"model.diffusion_model.casual_audio_encoder.weights"}}), VERSION_WAN2_2_S2V},
        {"lingbot", wan({{dm + "patch_embedder.weight"}}), VERSION_LINGBOT_VIDEO},

        // Qwen-Image and relatives
        {"qwen image", {{dm + "transformer_blocks.0.img_mod.1.weight"}}, VERSION_QWEN_IMAGE},
        {"qwen image layered",
         {{dm + "transformer_blocks.0.img_mod.1.weight"}, {dm + "time_text_embed.addition_t_embedding.weight"}},
         VERSION_QWEN_IMAGE_LAYERED},
        {"mage flow", {{dm + "transformer_blocks.0.img_mod.1.weight"}, {dm + "img_in.weight", {128, 3072}}},
         VERSION_MAGE_FLOW},
        {"mage flow packed", {{dm + "transformer_blocks.0.img_mod.1.weight"}, {dm + "img_in.weight", {64, 3072}, 1}},
         VERSION_MAGE_FLOW},
        {"qwen image 2.1", {{dm + "txt_in.text_norm.weight"}}, VERSION_QWEN_IMAGE_2_1},
        {"z-image", {{dm + "cap_embedder.0.weight"}}, VERSION_Z_IMAGE},
        {"z-image l2p", {{dm + "cap_embedder.0.weight"}, {dm + "local_decoder.out_conv.weight"}}, VERSION_Z_IMAGE_L2P},
        {"ming-image",
         {{dm + "cap_embedder.0.weight"}, {"text_encoders.llm.connector.layers.0.self_attn.q_proj.weight"}},
         VERSION_MING_IMAGE},

        // other transformers
        {"sd3", {{dm + "joint_blocks.0.x"}}, VERSION_SD3},
        {"hunyuan video", {{dm + "txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight"}},
         VERSION_HUNYUAN_VIDEO},
        {"anima", {{dm + "net.llm_adapter.blocks.0.cross_attn.q_proj.weight"}}, VERSION_ANIMA},
        {"hidream o1",
         {{"model.x_embedder.proj1.weight"}, {"model.language_model.layers.0.self_attn.q_proj.weight"}},
         VERSION_HIDREAM_O1},
        {"hidream marker alone", {{"model.x_embedder.proj1.weight"}}, VERSION_COUNT},
        {"lens",
         {{dm + "transformer_blocks.0.attn.norm_added_q.weight"}, {dm + "transformer_blocks.0.img_mlp.w1.weight"}},
         VERSION_LENS},
        // A converted file in module order: the modulation before the attention, and Lens's
        // 128 latent channels as wide as Mage Flow's.
        {"lens in module order",
         {{dm + "img_in.weight", {128, 1536}},
          {dm + "transformer_blocks.0.img_mod.1.weight", {1536, 9216}},
          {dm + "transformer_blocks.0.img_mlp.w1.weight", {1536, 4096}},
          {dm + "transformer_blocks.0.attn.norm_added_q.weight", {64}}},
         VERSION_LENS},
        {"minit2i", {{"net.img_embedder.proj1.weight"}}, VERSION_MINIT2I},
        {"pid", {{dm + "net.lq_proj.latent_proj.0.weight"}}, VERSION_PID},
        {"ideogram 4", {{"embed_image_indicator.weight"}}, VERSION_IDEOGRAM4},
        {"sefi", {{dm + "dual_time_embed.semantic_embedder.linear_1.weight"}}, VERSION_SEFI_IMAGE},
        {"krea2", {{dm + "txtfusion.projector.weight"}}, VERSION_KREA2},
        {"krea2 other spelling", {{dm + "text_fusion.projector.weight"}}, VERSION_KREA2},
        {"sensenova", {{"language_model.model.layers.0.self_attn.q_proj_mot_gen.weight"}}, VERSION_SENSENOVA_U1_5},
        {"llada-image", {{dm + "sigvq_embedder.1.weight"}}, VERSION_LLADA_IMAGE},
        {"boogu", {{dm + "double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight"}}, VERSION_BOOGU_IMAGE},
        {"ernie", {{dm + "layers.0.adaLN_sa_ln.weight"}}, VERSION_ERNIE_IMAGE},
        {"iris", {{dm + "y_embedder.layer_pool.weight"}, {dm + "modulation_cores.adaln_img.weight"}}, VERSION_IRIS_3B},
        {"iris marker alone", {{dm + "y_embedder.layer_pool.weight"}}, VERSION_COUNT},
        {"flux.3 klein", {{dm + "emb_in.image.weight"}, {dm + "txt_mode_blocks.0.q_proj.weight"}},
         VERSION_FLUX3_IMAGE_KLEIN},
        {"flux.3 klein under diffusers names",
         {{dm + "emb_in.image.weight"}, {dm + "txt_mode_blocks.0.attn.to_q.weight"},
          {dm + "single_transformer_blocks.0.attn.to_q.weight"}},
         VERSION_FLUX3_IMAGE_KLEIN},
        {"moss", {{dm + "video_embedder.weight"}, {dm + "shared_block_modulation.weight"}}, VERSION_MOSS_IMAGE},
        {"fibo 2 before everything", {{dm + "joint_blocks.0.x"}, {dm + "perceiver.latent_queries"}}, VERSION_FIBO2},

        // PixArt and LTX
        {"pixart by t_block", {{dm + "t_block.1.weight"}, {dm + "x_embedder.proj.weight"}}, VERSION_PIXART},
        {"pixart by adaln_single",
         {{dm + "adaln_single.emb.timestep_embedder.linear_1.bias"}, {dm + "pos_embed.proj.weight"},
          {dm + "adaln_single.linear.weight"}},
         VERSION_PIXART},
        {"ltxav", {{dm + "adaln_single.emb.timestep_embedder.linear_1.bias"}}, VERSION_LTXAV},
        {"audio patchify makes ltxav",
         {{dm + "t_block.1.weight"}, {dm + "x_embedder.proj.weight"}, {dm + "audio_patchify_proj.weight"},
          {dm + "adaln_single.emb.timestep_embedder.linear_1.bias"}, {dm + "pos_embed.proj.weight"},
          {dm + "adaln_single.linear.weight"}},
         VERSION_LTXAV},

        // the video and audio-video family
        {"rororuv", {{dm + "video_patch_proj.weight"}, {dm + "condition_proj.weight"}}, VERSION_RORORUV_A3_VEDID},
        {"zoduruv",
         {{dm + "video_patch_proj.weight"}, {dm + "condition_proj.weight"}, {dm + "audio_patch_proj.weight"}},
         VERSION_ZODURUV_U3},
        {"r-e3 by vae.",
         {{dm + "video_patch_proj.weight"}, {dm + "condition_proj.weight"}, {dm + "audio_patch_proj.weight"},
          {"vae.decoder.proj_out.weight", {128, 768}}},
         VERSION_R_E3_RAVAV},
        {"first_stage_model. decides over vae.",
         {{dm + "video_patch_proj.weight"}, {dm + "condition_proj.weight"}, {dm + "audio_patch_proj.weight"},
          {"first_stage_model.decoder.proj_out.weight", {128, 512}}, {"vae.decoder.proj_out.weight", {128, 768}}},
         VERSION_ZODURUV_U3},
        {"video patch without condition", {{dm + "video_patch_proj.weight"}}, VERSION_COUNT},

        // precedence
        {"first entry decides", {{dm + "joint_blocks.0.x"}, {"embed_image_indicator.weight"}}, VERSION_SD3},
        {"first entry decides, reversed", {{"embed_image_indicator.weight"}, {dm + "joint_blocks.0.x"}},
         VERSION_IDEOGRAM4},
        {"table order within one entry", {{"embed_image_indicator.weight.model.diffusion_model.joint_blocks."}},
         VERSION_IDEOGRAM4},
        {"flux marker before an sd unet", flux(sd_unet(768, 4, {{kMiddle}})), VERSION_FLUX},
    };
    // The last rows fix precedence. Two markers in swapped order give two versions, so the earlier
    // entry wins; where one name carries both markers, the order of the rules decides. The rows
    // with a marker alone show that half of a pair must give VERSION_COUNT and not a near match.
    // detect() builds a new loader per call, so rows cannot influence each other.
    for (const DetectCase& c : cases) {
        EXPECT_EQ(detect(c.entries), c.expected) << c.what;
    }
}

// Every version but the upscaler is detected by a rule of its own, and no two
// rules of one pass share a rank, so the order the rules are asked in is the
// one their ranks state (a variant that forgot its own rule would inherit its
// base record's, rank included).
TEST(ModelVersion, EveryDetectableVersionHasItsOwnRule) {
    // Ranks are collected per pass, because passes run one after another and the same rank in two
    // of them is no conflict.
    std::map<DetectionPass, std::set<int32_t>> ranks;
    for (int id = 0; id < VERSION_COUNT; id++) {
        // Ids run from 0 to VERSION_COUNT - 1 without gaps, so a version added to the enum needs a
        // record too. The assert stops the test before a null pointer is read.
        const ModelDefinition* definition = find_model_definition((VXVersion)id);
        ASSERT_NE(definition, nullptr) << id;
        const VersionDetection& rule = definition->detection;
        // The upscaler takes no part in detection, so its pass must be None, and the loop moves on
        // before a rule is demanded.
        if (id == VERSION_ESRGAN) {
            EXPECT_EQ(rule.pass, DetectionPass::None) << definition->name;
            continue;
        }
        EXPECT_NE(rule.pass, DetectionPass::None) << definition->name;
        EXPECT_NE(rule.matches, nullptr) << definition->name;
        // insert().second is false when the rank is already in the set, which is how a duplicate
        // shows. Two equal ranks would leave open which of the rules is asked first.
        EXPECT_TRUE(ranks[rule.pass].insert(rule.rank).second)
            << definition->name << ": rank " << rule.rank << " is taken in its pass";
    }
}

// Where two rules of one pass match the same catalogue, their ranks decide:
// swapping the ranks (through a replaced record) swaps the result.
TEST(ModelVersion, RankDecidesBetweenMatchingRules) {
    const std::string dm = "model.diffusion_model.";
    // Lens in module order: the Lens, Mage Flow and Qwen Image rules all claim the modulation entry.
    const std::vector<Entry> lens = {{dm + "img_in.weight", {128, 1536}},
                                     {dm + "transformer_blocks.0.img_mod.1.weight", {1536, 9216}},
                                     {dm + "transformer_blocks.0.img_mlp.w1.weight", {1536, 4096}},
                                     {dm + "transformer_blocks.0.attn.norm_added_q.weight", {64}}};
    // Flux's blocks beside an SD 1.x UNet: the Flux and SD 1.x rules both match after the scan.
    const std::vector<Entry> flux_and_unet = flux(sd_unet(768, 4, {{kMiddle}}));

    // Read before a record is replaced. One less than the winner's rank puts a challenger ahead of
    // it, since the lower rank is asked first, and the unchanged catalogue then gives the
    // challenger's version.
    const int32_t lens_rank = find_model_definition(VERSION_LENS)->detection.rank;
    const int32_t flux_rank = find_model_definition(VERSION_FLUX)->detection.rank;
    // Confirms the starting point; without it a different result further down could not be
    // credited to the changed rank.
    ASSERT_EQ(detect(lens), VERSION_LENS);
    ASSERT_EQ(detect(flux_and_unet), VERSION_FLUX);
    {
        // Works on a copy of the definition that stands in for the registered one until the
        // closing brace, so the blocks do not affect one another.
        ModelDefinitionOverride mage(*find_model_definition(VERSION_MAGE_FLOW));
        mage.definition().detection.rank = lens_rank - 1;
        EXPECT_EQ(detect(lens), VERSION_MAGE_FLOW);
    }
    {
        ModelDefinitionOverride qwen(*find_model_definition(VERSION_QWEN_IMAGE));
        // The modulation entry is all that Qwen Image needs, so a lower rank lets it win even
        // though the catalogue also holds the entries that tell Lens and Mage Flow apart.
        qwen.definition().detection.rank = lens_rank - 1;
        EXPECT_EQ(detect(lens), VERSION_QWEN_IMAGE);
    }
    {
        ModelDefinitionOverride sd1(*find_model_definition(VERSION_SD1));
        sd1.definition().detection.rank = flux_rank - 1;
        EXPECT_EQ(detect(flux_and_unet), VERSION_SD1);
    }
    // A rule moved to a later pass is asked only when the earlier passes decide nothing.
    {
        ModelDefinitionOverride moved(*find_model_definition(VERSION_LENS));
        moved.definition().detection.pass = DetectionPass::AfterScan;
        // Even a rank of -1 does not help here, because ranks count within a pass. During the scan
        // the modulation entry and 128 input channels already satisfy Mage Flow, so the later pass
        // is not reached.
        moved.definition().detection.rank = -1;
        EXPECT_EQ(detect(lens), VERSION_MAGE_FLOW);
    }
    // A record without a rule is never detected.
    {
        ModelDefinitionOverride qwen(*find_model_definition(VERSION_QWEN_IMAGE));
        // A default-made VersionDetection stands for no rule. The entry tested is the one that
        // otherwise yields Qwen Image, and no other rule accepts it alone.
        qwen.definition().detection = VersionDetection{};
        EXPECT_EQ(detect({{dm + "transformer_blocks.0.img_mod.1.weight"}}), VERSION_COUNT);
    }
    EXPECT_EQ(detect(lens), VERSION_LENS); // the records are back
    EXPECT_EQ(detect(flux_and_unet), VERSION_FLUX);
}

TEST(ModelVersion, WanLogsPatchChannels) {
    vx_test::LogCapture log;
    // The logged number is the last extent of the entry, the value that tells ti2v from i2v.
    EXPECT_EQ(detect(wan({{"model.diffusion_model.patch_embedding.weight", {2, 2, 1, 147456}}})), VERSION_WAN2_2_TI2V);
    EXPECT_EQ(log.count("patch_embedding_channels 147456"), 1u);
}

TEST(ModelVersion, WeightTypeStatistics) {
    ModelLoader loader;
    // Nine tensors, grouped by the start of their names: four belong to the conditioner, two to
    // the diffusion model and two to the VAE. The last, other, belongs to none of these and so
    // counts in the total alone. The diffusers prefixes te., unet. and vae. fall into the same
    // groups as the native ones.
    loader.tensor_storage_map = catalogue({
        {"cond_stage_model.transformer.a", {4}, 0, GGML_TYPE_F16},
        {"text_encoders.t5xxl.b", {4}, 0, GGML_TYPE_Q8_0},
        {"te.text_model.c", {4}, 0, GGML_TYPE_F16},
        {"conditioner.embedders.1.d", {4}, 0, GGML_TYPE_F32},
        {"model.diffusion_model.e", {4}, 0, GGML_TYPE_F16},
        {"unet.f", {4}, 0, GGML_TYPE_BF16},
        {"first_stage_model.g", {4}, 0, GGML_TYPE_F32},
        {"vae.h", {4}, 0, GGML_TYPE_F32},
        {"other", {4}, 0, GGML_TYPE_F16},
    });
    // The stored type counts, not the type a tensor converts to on load.
    loader.tensor_storage_map["model.diffusion_model.e"].target_type = GGML_TYPE_Q8_0;

    using Stat = std::map<ggml_type, uint32_t>;
    // Adds up to nine: F32 from d, g and h, F16 from a, c, e and other, and one each from b and f.
    // e counts as F16 although its target type was just set to Q8_0.
    EXPECT_EQ(loader.get_wtype_stat(),
              (Stat{{GGML_TYPE_F32, 3}, {GGML_TYPE_F16, 4}, {GGML_TYPE_Q8_0, 1}, {GGML_TYPE_BF16, 1}}));
    EXPECT_EQ(loader.get_conditioner_wtype_stat(),
              (Stat{{GGML_TYPE_F32, 1}, {GGML_TYPE_F16, 2}, {GGML_TYPE_Q8_0, 1}}));
    EXPECT_EQ(loader.get_diffusion_model_wtype_stat(), (Stat{{GGML_TYPE_F16, 1}, {GGML_TYPE_BF16, 1}}));
    EXPECT_EQ(loader.get_vae_wtype_stat(), (Stat{{GGML_TYPE_F32, 2}}));
    // An empty catalogue gives an empty map, not a list of types with zero counts.
    EXPECT_TRUE(ModelLoader().get_wtype_stat().empty());
}

// ---- loaders with converted names ----------------------------------------------------------

// A safetensors file of zero-filled F32 tensors, extents in library order.
void write_entries_st(const std::string& path, const std::vector<Entry>& entries) {
    fs::create_directories(fs::path(path).parent_path());
    std::vector<TensorWritePlan> plans;
    for (const Entry& e : entries) {
        TensorWritePlan plan;
        plan.name   = e.name;
        plan.n_dims = (int)e.ne.size();
        for (size_t i = 0; i < e.ne.size(); i++) {
            plan.ne[i] = e.ne[i];
        }
        plans.push_back(plan);
    }
    SafetensorsStreamingWriter writer;
    std::string error;
    // A fatal assertion returns from the enclosing function, which therefore has to be void. It
    // leaves this helper, while the calling test goes on.
    ASSERT_TRUE(writer.write_metadata(path, plans, &error)) << error;
    // The tensor data comes from growing the file to its final size, as bytes added by resize_file
    // read as zeros. No buffer of that size is needed.
    fs::resize_file(path, writer.file_size());
}

// Also checks that the key and the name inside the entry agree, so a test comparing the returned
// names covers both. EXPECT is used because a function that returns a value cannot contain ASSERT.
std::vector<std::string> converted_names(const TensorStorageMap& map) {
    std::vector<std::string> out;
    for (const auto& item : map) {
        EXPECT_EQ(item.first, item.second.name);
        out.push_back(item.first);
    }
    return out;
}

// Builds one catalogue from four files, as when the parts of a model are given separately. The
// marker of the version lies in the first file, yet it steers how the text encoder's names from
// the second are converted, so conversion has to look at the whole catalogue and not file by file.
TEST(ModelVersion, MultiFileCatalogueKeyedByConvertedNames) {
    const std::string dir = vx_test::temp_dir();
    write_entries_st(dir + "/dit.safetensors", {{"double_blocks.0.img_attn.qkv.weight", {8, 24}}, {"img_in.weight", {64, 8}}});
    write_entries_st(dir + "/clip.safetensors", {{"text_model.embeddings.token_embedding.weight", {768, 10}}});
    write_entries_st(dir + "/ckpt.safetensors",
             {{"vae.decoder.conv_in.weight", {3, 3, 4, 8}}, {"embeddings_connectors.x", {2}}});
    write_entries_st(dir + "/vae.safetensors", {{"decoder.conv_in.weight", {3, 3, 4, 16}}});

    ModelLoader loader;
    ASSERT_TRUE(loader.add_file(dir + "/dit.safetensors", "model.diffusion_model."));
    ASSERT_TRUE(loader.add_file(dir + "/clip.safetensors", "clip_l."));
    ASSERT_TRUE(loader.add_file(dir + "/ckpt.safetensors"));
    ASSERT_TRUE(loader.add_file(dir + "/vae.safetensors", "first_stage_model."));
    EXPECT_EQ(loader.get_vx_version(), VERSION_FLUX); // on the stored names
    loader.convert_tensors_name();
    EXPECT_EQ(loader.version, VERSION_COUNT); // detected anew on every rebuild, not stored

    // Most of these names are built with the conversion functions themselves, so their spelling is
    // not pinned here. What is pinned is the prefix and version a part is converted with, the
    // order of the sources and the merging of equal names: six stored tensors end up as five
    // entries.
    const std::vector<std::string> expected = {
        "model.diffusion_model." + Flux::convert_dit_name("double_blocks.0.img_attn.qkv.weight"),
        "model.diffusion_model." + Flux::convert_dit_name("img_in.weight"),
        "text_encoders." + convert_cond_stage_model_name("clip_l.transformer.text_model.embeddings.token_embedding.weight",
                                                         "text_encoders.", VERSION_FLUX),
        "x", // the connector prefix is dropped outside the audio-video family
        // "vae." and "first_stage_model." name the same tensor: the later source
        // wins and keeps the first position.
        "first_stage_model." + convert_diffusers_vae_to_original_sd1("decoder.conv_in.weight"),
    };
    EXPECT_EQ(converted_names(loader.tensor_storage_map), expected);
    // The last extent is 16 in vae.safetensors and 8 in ckpt.safetensors, so the value shows that
    // the tensor comes from the later source and not just its name.
    EXPECT_EQ(loader.tensor_storage_map.find(expected[4])->second.ne[3], 16);
    EXPECT_EQ(loader.get_vx_version(), VERSION_FLUX); // again on the converted names

    // A stored version decides the conversion instead of detection.
    ModelLoader sdxl;
    ASSERT_TRUE(sdxl.add_file(dir + "/clip.safetensors", "clip_l."));
    // The version given here also applies to the source added before it, so the encoder ends up
    // under cond_stage_model. and not under text_encoders. as it did for Flux.
    ASSERT_TRUE(sdxl.init_from_file_and_convert_name(dir + "/ckpt.safetensors", "", VERSION_SDXL));
    EXPECT_EQ(converted_names(sdxl.tensor_storage_map)[0],
              "cond_stage_model." + convert_cond_stage_model_name("transformer.text_model.embeddings.token_embedding.weight",
                                                                  "cond_stage_model.", VERSION_SDXL));
}

// Both text encoder files use the same tensor names, so the folder is what tells them apart. The
// widths 768 and 1280 show after conversion which file an entry came from.
TEST(ModelVersion, DiffusersSdxlSecondTextEncoder) {
    const std::string dir = vx_test::temp_dir() + "/sdxl";
    write_entries_st(dir + "/unet/diffusion_pytorch_model.safetensors",
             {{"conv_in.weight", {3, 3, 4, 8}}, {"down_blocks.0.resnets.0.conv1.weight", {3, 3, 8, 8}},
              {"mid_block.attentions.0.proj_in.weight", {8, 8}}, {"mid_block.resnets.1.conv1.weight", {3, 3, 8, 8}}});
    write_entries_st(dir + "/vae/diffusion_pytorch_model.safetensors", {{"decoder.conv_in.weight", {3, 3, 4, 8}}});
    write_entries_st(dir + "/text_encoder/model.safetensors",
             {{"text_model.embeddings.token_embedding.weight", {768, 10}},
              {"text_model.encoder.layers.0.mlp.fc1.weight", {768, 16}}});
    write_entries_st(dir + "/text_encoder_2/model.safetensors",
             {{"text_model.embeddings.token_embedding.weight", {1280, 10}},
              {"text_model.encoder.layers.0.mlp.fc1.weight", {1280, 16}}});

    ModelLoader loader;
    ASSERT_TRUE(loader.add_file(dir));
    EXPECT_EQ(loader.get_vx_version(), VERSION_SDXL);
    loader.convert_tensors_name();
    // Asked a second time because detection has to recognise the converted names as well as the
    // stored ones.
    EXPECT_EQ(loader.get_vx_version(), VERSION_SDXL);

    // Refers to the loader's own map, so the iterators below hold only while the catalogue is not
    // rebuilt. The name hides the catalogue() helper within this test.
    const TensorStorageMap& catalogue = loader.tensor_storage_map;
    auto second = catalogue.find("cond_stage_model.1.transformer.text_model.encoder.layers.0.mlp.fc1.weight");
    ASSERT_NE(second, catalogue.end());
    EXPECT_EQ(second->second.ne[0], 1280);
    auto first = catalogue.find("cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight");
    ASSERT_NE(first, catalogue.end());
    EXPECT_EQ(first->second.ne[0], 768);
    // Catches names that conversion missed or left half done: te. is the stored prefix, and a 1
    // behind transformer. would mean that the encoder's number ended up in the wrong place.
    // Whatever remains has to belong to one of the three parts of the model.
    for (const auto& item : catalogue) {
        EXPECT_FALSE(starts_with(item.first, "te.") || starts_with(item.first, "cond_stage_model.transformer.1."))
            << item.first;
        EXPECT_TRUE(is_cond_stage_model_name(item.first) || is_diffusion_model_name(item.first) ||
                    is_first_stage_model_name(item.first))
            << item.first;
    }
}

// A version registered for a file's path replaces detection for catalogues
// read from that file, and only for them: a small Wan image model loads as the
// version its extents give until a test says which version the file is.
TEST(ModelVersion, RegisteredVersionOfAFile) {
    const std::string dir  = vx_test::temp_dir() + "/registered";
    const std::string dit  = dir + "/wan.safetensors";
    const std::string vae  = dir + "/vae.safetensors";
    const std::string flux = dir + "/flux.safetensors";
    // The last extent is 8 * 36 = 288, neither the 184320 nor the 147456 of the detection cases,
    // so by itself this file reads as plain VERSION_WAN2.
    write_entries_st(dit, {{"blocks.0.cross_attn.norm_k.weight", {8}}, {"patch_embedding.weight", {2, 2, 1, 8 * 36}}});
    write_entries_st(vae, {{"decoder.conv1.weight", {3, 3, 3, 16, 8}}});
    write_entries_st(flux, {{"double_blocks.0.img_attn.qkv.weight", {8, 24}}});

    // Builds a new loader per call, so the answer reflects the registrations in force at that
    // moment. With convert set it asks again after the names have changed, which must not lose the
    // link to the file.
    auto version_of = [&](bool convert) {
        ModelLoader loader;
        EXPECT_TRUE(loader.add_file(dit, "model.diffusion_model."));
        EXPECT_TRUE(loader.add_file(vae, "first_stage_model."));
        const VXVersion stored = loader.get_vx_version();
        if (convert) {
            loader.convert_tensors_name();
            EXPECT_EQ(loader.get_vx_version(), stored) << "after name conversion";
        }
        return stored;
    };
    EXPECT_EQ(version_of(false), VERSION_WAN2); // nothing registered: the extents decide
    {
        vx_test::ScopedVersionOverride other(flux, VERSION_WAN2_2_TI2V);
        // This path is the beginning of the real one without its extension, so comparing just the
        // leading text would take it for a match.
        vx_test::ScopedVersionOverride sibling(dir + "/wan", VERSION_WAN2_2_TI2V);
        EXPECT_EQ(version_of(false), VERSION_WAN2); // registered paths of files the loader has not read
    }
    {
        // I2V contradicts what the extents give, so this answer can only come from the
        // registration.
        vx_test::ScopedVersionOverride file(dit, VERSION_WAN2_2_I2V);
        EXPECT_EQ(version_of(true), VERSION_WAN2_2_I2V);

        // A loader without the file keeps its own detection.
        ModelLoader other;
        ASSERT_TRUE(other.add_file(flux, "model.diffusion_model."));
        EXPECT_EQ(other.get_vx_version(), VERSION_FLUX);
    }
    EXPECT_EQ(version_of(true), VERSION_WAN2); // the registration ended with its scope
}

} // namespace
