// Which conversions each model version's names go through. The versions of
// each layout are written out here; every version outside a layout's list
// must leave that layout's names to the shared rules. (The records of a
// family's versions copy one another, so a version can gain or lose a
// family's conversion without any family's own cases changing.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "families/anima/tensor_names.h"
#include "families/fibo2/tensor_names.h"
#include "families/flux/tensor_names.h"
#include "families/flux3/tensor_names.h"
#include "families/hunyuan_video/tensor_names.h"
#include "families/krea2/tensor_names.h"
#include "families/llada_image/tensor_names.h"
#include "families/ming_image/tensor_names.h"
#include "families/minimax_h3/tensor_names.h"
#include "families/moss_image/tensor_names.h"
#include "families/pixart/tensor_names.h"
#include "families/sd/tensor_names.h"
#include "families/sd3/tensor_names.h"
#include "families/z_image/tensor_names.h"
#include "name_conversion/name_conversion.h"

namespace {

// Takes the version as an int because the loops below also ask about ids outside the enumeration,
// such as -1. An id that is in no list gives false.
bool listed(const std::vector<VXVersion>& versions, int version) {
    for (VXVersion v : versions) {
        if (v == version) {
            return true;
        }
    }
    return false;
}

// Ties one converter to the versions that must use it. The converter is called directly to compute
// the expected name, so these tests check the routing and not the converter's own rules.
struct Layout {
    const char* what;
    std::string (*convert)(std::string name);
    std::vector<VXVersion> versions;
    // The probe has to change under this layout's converter, otherwise it could not tell right
    // routing from none.
    const char* probe; // a name (without "model.diffusion_model.") the layout renames
};

const std::vector<Layout>& diffusion_layouts() {
    // Built once and kept, so the pointer that the test takes to an entry stays valid through
    // later calls of this function.
    static const std::vector<Layout> layouts = {
        {"SD UNet", SD::convert_unet_name,
         {VERSION_SD1, VERSION_SD1_INPAINT, VERSION_SD1_PIX2PIX, VERSION_SD1_TINY_UNET, VERSION_SD2,
          VERSION_SD2_INPAINT, VERSION_SD2_TINY_UNET, VERSION_SDXS_512_DS, VERSION_SDXS_09},
         "up_blocks.3.attentions.2.proj_in.weight"},
        {"SDXL UNet", SD::convert_sdxl_unet_name,
         {VERSION_SDXL, VERSION_SDXL_INPAINT, VERSION_SDXL_PIX2PIX, VERSION_SDXL_VEGA, VERSION_SDXL_SSD1B},
         "add_embedding.linear_1.weight"},
        {"Flux", Flux::convert_dit_name,
         {VERSION_FLUX, VERSION_FLUX_FILL, VERSION_FLUX_CONTROLS, VERSION_FLEX_2, VERSION_CHROMA_RADIANCE,
          VERSION_CHROMA, VERSION_OVIS_IMAGE, VERSION_FLUX2, VERSION_FLUX2_KLEIN, VERSION_SEFI_IMAGE,
          VERSION_LONGCAT_IMAGE},
         "single_transformer_blocks.0.proj_mlp.weight"},
        {"SD3", SD3::convert_dit_name, {VERSION_SD3}, "transformer_blocks.0.attn.add_k_proj.weight"},
        {"PixArt", PixArt::convert_dit_name, {VERSION_PIXART}, "transformer_blocks.0.attn1.to_k.weight"},
        {"Hunyuan Video", HunyuanVideo::convert_dit_name, {VERSION_HUNYUAN_VIDEO}, "double_blocks.0.img_mod.linear.weight"},
        {"Z-Image", ZImage::convert_dit_name, {VERSION_Z_IMAGE, VERSION_Z_IMAGE_L2P}, "layers.0.attention.to_k.weight"},
        {"LLaDA-Image", LLaDAImage::convert_dit_name, {VERSION_LLADA_IMAGE}, "all_x_embedder.1-1.proj.weight"},
        {"Ming-Image", MingImage::convert_dit_name, {VERSION_MING_IMAGE}, "all_final_layer.2-1.linear.weight"},
        {"Anima", Anima::convert_dit_name, {VERSION_ANIMA}, "blocks.0.x"},
        {"Krea2", Krea2::convert_dit_name, {VERSION_KREA2}, "final_layer.norm.weight"},
        {"ZoduRuv-U3", MiniMaxH3::convert_dit_name,
         {VERSION_ZODURUV_U3, VERSION_R_E3_RAVAV, VERSION_RORORUV_A3_VEDID},
         "token_refiner.refiner_blocks.1.attn.to_q.weight"},
        {"Flux.3", Flux3::convert_dit_name, {VERSION_FLUX3_IMAGE_KLEIN}, "mode_blocks.1.ff.linear_in.weight"},
        {"MOSS-Image", MOSSImage::convert_dit_name, {VERSION_MOSS_IMAGE}, "blocks.3.proj.v.weight"},
        {"Fibo-2.0", Fibo2::convert_dit_name, {VERSION_FIBO2}, "layers.1.attention.q_norm.weight"},
    };
    return layouts;
}

// Every version (unknown ids included) converts every layout's probe with its
// own layout, or keeps it when it has none.
TEST(NamesByVersion, DiffusionNetworkLayout) {
    // Checked before the loop over versions: with a probe that its own converter leaves alone, the
    // comparisons below could pass even for a version that is not routed at all.
    for (const Layout& layout : diffusion_layouts()) {
        ASSERT_NE(layout.convert(layout.probe), layout.probe) << layout.what;
    }
    // The range runs one past VERSION_COUNT and starts below zero, so ids without a model are
    // covered and must leave the probes unchanged.
    for (int v = -1; v <= VERSION_COUNT + 1; v++) {
        // Stays null for a version that no layout lists, which then means that names are kept.
        const Layout* own = nullptr;
        for (const Layout& layout : diffusion_layouts()) {
            if (listed(layout.versions, v)) {
                // A version in two lists would make the expected name depend on the order of the
                // list, so that is refused instead of taking the last match.
                ASSERT_EQ(own, nullptr) << "version " << v << " listed twice";
                own = &layout;
            }
        }
        // All probes are tried, not just the version's own. This catches a version that runs a
        // second family's rules in addition to its own.
        for (const Layout& layout : diffusion_layouts()) {
            // The version's own converter is applied to another layout's probe too, and may well
            // change it. For VERSION_ANIMA the MOSS-Image probe "blocks.3.proj.v.weight" is
            // expected as "net.blocks.3.proj.v.weight", not as the MOSS-Image result.
            const std::string expected = own != nullptr ? own->convert(layout.probe) : layout.probe;
            // The inner function gets the bare name, while the full entry below gets it under the
            // diffusion prefix. That prefix has to come back untouched around the same result.
            EXPECT_EQ(convert_diffusion_model_name(layout.probe, (VXVersion)v), expected)
                << "version " << v << ", " << layout.what << " probe";
            EXPECT_EQ(convert_tensor_name("model.diffusion_model." + std::string(layout.probe), (VXVersion)v),
                      "model.diffusion_model." + expected)
                << "version " << v << ", " << layout.what << " probe";
        }
    }
}

// The rules of a few versions' files beyond the diffusion network: expected
// names written out for the listed versions and for every other one.
TEST(NamesByVersion, OwnRulesOfTheListedVersionsOnly) {
    // Unlike the layouts above, the expected names here are literals, because these rules are
    // reached through functions shared by all versions and there is no family converter to ask.
    const struct {
        const char* what;
        std::string (*convert)(std::string name, VXVersion version);
        std::vector<VXVersion> versions;
        const char* stored;
        const char* listed_expected;
        // Often differs from the stored name, since the shared rules still run for the other
        // versions. In the vision tower row they turn "blk.0" into "model.layers.0", and in the
        // connector row they strip "embeddings_connectors.".
        const char* other_expected;
    } rules[] = {
        {"LLM vision tower", convert_tensor_name,
         {VERSION_LINGBOT_VIDEO, VERSION_QWEN_IMAGE_2_1, VERSION_ZODURUV_U3, VERSION_BOOGU_IMAGE, VERSION_IDEOGRAM4,
          VERSION_SEFI_IMAGE, VERSION_KREA2, VERSION_MAGE_FLOW, VERSION_IRIS_3B, VERSION_FLUX3_IMAGE_KLEIN,
          VERSION_MOSS_IMAGE, VERSION_FIBO2, VERSION_R_E3_RAVAV, VERSION_RORORUV_A3_VEDID},
         "text_encoders.llm.model.visual.v.blk.0.attn_qkv.weight", "text_encoders.llm.visual.blocks.0.attn.qkv.weight",
         "text_encoders.llm.model.visual.v.model.layers.0.attn_qkv.weight"},
        {"image connector", convert_tensor_name, {VERSION_ZODURUV_U3, VERSION_R_E3_RAVAV, VERSION_RORORUV_A3_VEDID},
         "embeddings_connectors.x", "text_encoders.ph3_image_connector.x", "x"},
        {"Ming-Image LLM", convert_tensor_name, {VERSION_MING_IMAGE},
         "text_encoders.llm.thinker.model.layers.0.attention.dense.weight",
         "text_encoders.llm.backbone.model.layers.0.self_attn.o_proj.weight",
         "text_encoders.llm.thinker.model.layers.0.self_attn.o_proj.weight"},
        {"MOSS-Image linear attention", convert_tensor_name, {VERSION_MOSS_IMAGE},
         "text_encoders.llm.blk.0.ssm_dt.bias", "text_encoders.llm.model.layers.0.linear_attn.dt_bias",
         "text_encoders.llm.model.layers.0.ssm_dt.bias"},
        {"Krea2 LoRA words", convert_sep_to_dot, {VERSION_KREA2}, "unet_layerwise_blocks_0_x",
         "unet.layerwise_blocks.0.x", "unet.layerwise.blocks.0.x"},
        {"SDXL ControlNet", convert_tensor_name,
         {VERSION_SDXL, VERSION_SDXL_INPAINT, VERSION_SDXL_PIX2PIX, VERSION_SDXL_VEGA, VERSION_SDXL_SSD1B},
         "control_model.controlnet_mid_block.bias", "middle_block_out.0.bias", "controlnet_mid_block.bias"},
    };
    // A version that gains a rule by mistake fails on other_expected, and one that loses it fails
    // on listed_expected.
    for (const auto& rule : rules) {
        for (int v = -1; v <= VERSION_COUNT + 1; v++) {
            if (v == VERSION_ESRGAN) {
                continue; // every name of it goes to the upscaler's converter
            }
            // The version is passed on even to convert_sep_to_dot, where it decides which
            // underscores belong to a word: Krea2 keeps "layerwise_blocks" whole, the others split
            // it into "layerwise.blocks".
            EXPECT_EQ(rule.convert(rule.stored, (VXVersion)v),
                      listed(rule.versions, v) ? rule.listed_expected : rule.other_expected)
                << rule.what << ", version " << v;
        }
    }
}

// The versions whose files store the Wan autoencoder read its names in its
// layout (flat, or nested for Qwen Image 2.1); no other version does.
TEST(NamesByVersion, WanAutoencoderLayout) {
    // The two probes differ in spelling, "upsamplers.0" for flat and "upsampler" for nested. Both
    // stand for the upsampler of level 1: flat gives 4 * 1 + 3 = 7, nested gives level 1, place 3.
    const struct {
        const char* what;
        std::vector<VXVersion> versions;
        const char* stored;
        const char* expected;
    } layouts[] = {
        {"flat",
         {VERSION_WAN2, VERSION_WAN2_2_I2V, VERSION_WAN2_2_TI2V, VERSION_WAN2_2_S2V, VERSION_QWEN_IMAGE,
          VERSION_QWEN_IMAGE_LAYERED, VERSION_MING_IMAGE, VERSION_ANIMA, VERSION_LINGBOT_VIDEO, VERSION_KREA2},
         "vae.decoder.up_blocks.1.upsamplers.0.resample.1.weight",
         "first_stage_model.decoder.upsamples.7.resample.1.weight"},
        {"nested", {VERSION_QWEN_IMAGE_2_1}, "vae.decoder.up_blocks.1.upsampler.resample.1.weight",
         "first_stage_model.decoder.upsamples.1.upsamples.3.resample.1.weight"},
    };
    for (const auto& layout : layouts) {
        // VERSION_QWEN_IMAGE_2_1 is absent from the flat list, so the flat probe must not come out
        // in flat form for it, and the flat versions are held to the same for the nested probe.
        for (int v = -1; v <= VERSION_COUNT + 1; v++) {
            const std::string converted = convert_tensor_name(layout.stored, (VXVersion)v);
            if (listed(layout.versions, v)) {
                EXPECT_EQ(converted, layout.expected) << layout.what << ", version " << v;
            } else {
                // Only inequality is asked for, because the other versions may still rewrite the
                // name by their own autoencoder rules and their results differ.
                EXPECT_NE(converted, layout.expected) << layout.what << ", version " << v;
            }
        }
    }
}

} // namespace
