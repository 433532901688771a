// Text-to-image on the tiny sets of the two ZoduRuv-U3 image versions of
// scripts/make_tiny_models.py (RoroRuv-A3-Vedid: no audio path, six output
// heads, two time embedders, the 2-D image autoencoder; R-E3-Ravav: the video
// checkpoint's layout with the single-frame autoencoder; both with the
// 50-layer Qwen3-VL text encoder) through a context initialised from the
// files, with the test-only network overrides giving the narrow widths: the
// version the files tell, 64 x 64 images the same on a rerun and from the
// transformer's copy under the diffusers names, and the default request
// with no negative prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conditioning/minimax_h3/minimax_h3_llm_settings.h"
#include "model/vae/minimax_h3/minimax_h3_vae_config.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

const tiny_z_image_test::TinySetFiles& kMinimaxH3ImageFiles = tiny_z_image_test::add_set("tiny-minimax-h3-image", "minimax-h3-image");

#define REQUIRE_MINIMAX_H3_IMAGE_FILES()                                                                  \
    if (kMinimaxH3ImageFiles.dir_path.empty()) {                                                          \
        GTEST_SKIP() << "the tiny ZoduRuv-U3 image sets could not be written (/usr/bin/python3, numpy)"; \
    }

// The autoencoders' 32-channel encoders and the 32-wide text encoder.
struct NarrowNetworks {
    static MiniMaxH3VAE::MiniMaxH3VAEConfig autoencoder() {
        MiniMaxH3VAE::MiniMaxH3VAEConfig c;
        c.encoder_channels = 32;
        return c;
    }
    vx_test::ScopedNetworkOverride image_vae{"minimax_h3_image_vae", {autoencoder(), ""}};
    vx_test::ScopedNetworkOverride frame_vae{"p_h3_image_vae", {autoencoder(), ""}};
    vx_test::ScopedNetworkOverride text{MiniMaxH3::kZoduRuvEncoderOverrideKey,
                                        {MiniMaxH3::ZoduRuvEncoderShape{32}, ""}};
};

// One 64 x 64 image of the set `name` (transformer file `diffusion`) under
// the default guidance; its pixels, empty on failure.
std::vector<uint8_t> minimax_h3_generate(VXVersion version, const std::string& name, const std::string& diffusion,
                              const char* negative_prompt = "blurry") {
    const std::string dir = kMinimaxH3ImageFiles.dir_path;
    const std::string model = dir + "/" + diffusion + ".safetensors";
    const std::string llm   = dir + "/tiny-qwen3-vl-50.safetensors";
    const std::string vae   = dir + "/" + name + "-vae.safetensors";
    vx::ContextConfig context;
    context.diffusion_model_path = model.c_str();
    context.llm_path             = llm.c_str();
    context.vae_path             = vae.c_str();
    context.n_threads            = vx_test::kComputeThreads;
    context.rng_type             = VX_RNG_CPU;
    VeltrixGGML engine;
    if (!tiny_z_image_test::init_engine(engine, context)) {
        ADD_FAILURE() << "context creation failed";
        return {};
    }
    EXPECT_EQ(EngineInternals::runners(engine).version, version);
    vx::ImageConfig config  = tiny_z_image_test::request("a lighthouse at dusk");
    config.negative_prompt  = negative_prompt;
    vx_test::LogCapture log;
    std::vector<uint8_t> pixels = tiny_z_image_test::generate(engine, config);
    if (pixels.empty()) {
        for (const vx_test::LogLine& line : log.lines()) {
            if (line.level >= VX_LOG_WARN) {
                ADD_FAILURE() << line.text;
            }
        }
    }
    return pixels;
}

TEST(TinyMiniMaxH3Image, EachVersionGivesTheSameImageOnARerunAndUnderDiffusersNames) {
    REQUIRE_MINIMAX_H3_IMAGE_FILES();
    NarrowNetworks narrow;
    struct Case {
        VXVersion version;
        const char* name;
    };
    const Case cases[] = {
        {VERSION_RORORUV_A3_VEDID, "tiny-rororuv-a3-vedid"},
        {VERSION_R_E3_RAVAV, "tiny-r-e3-ravav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> first = minimax_h3_generate(c.version, c.name, c.name);
        ASSERT_EQ(first.size(), 64u * 64 * 3);
        EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<long>(first.size())); // not one colour
        EXPECT_EQ(minimax_h3_generate(c.version, c.name, c.name), first);
        EXPECT_EQ(minimax_h3_generate(c.version, c.name, std::string(c.name) + "-diffusers"), first);
    }
}

TEST(TinyMiniMaxH3Image, TheDefaultRequestWithoutANegativePromptGenerates) {
    REQUIRE_MINIMAX_H3_IMAGE_FILES();
    NarrowNetworks narrow;
    ASSERT_EQ(tiny_z_image_test::request("").sample.guidance.txt_cfg, 7.0f); // guided: the negative prompt is encoded
    const std::vector<uint8_t> empty_negative =
        minimax_h3_generate(VERSION_RORORUV_A3_VEDID, "tiny-rororuv-a3-vedid", "tiny-rororuv-a3-vedid", "");
    ASSERT_EQ(empty_negative.size(), 64u * 64 * 3);
    EXPECT_NE(empty_negative, minimax_h3_generate(VERSION_RORORUV_A3_VEDID, "tiny-rororuv-a3-vedid", "tiny-rororuv-a3-vedid"));
}

} // namespace
