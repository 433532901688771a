// Wan 2.2 and control (VACE) video on the tiny sets against the torch
// generations of tests/fixtures/whole_generation/wan_2_2, wan_2_2_ti2v and
// wan_vace: five 64 x 64 frames with the versions' defaults (flow prediction
// with shift 5, the discrete schedule, Euler) and classifier-free guidance.
// The two-expert text-to-video model hands the latent from its high-noise
// expert to the other one at the first sigma below the boundary, each with
// its own guidance scale; the 5B text-and-image model decodes its 48 latent
// channels through the 2.2 autoencoder's statistics and pixel patches; the
// control model without control frames reads the mid-grey control video's
// inactive and reactive encodings and the all-ones mask as the 96-channel
// control context of both passes.
#include <gtest/gtest.h>

#include <string>

#include "model/diffusion/wan/wan.h"
#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_qwen_image.h"
#include "support/version_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kWanVariantsSet = vx_test::add_generation_set("whole-wan-variants", "wan wan-high-noise");

#define REQUIRE_WAN_VARIANTS_FILES()                                                        \
    if (kWanVariantsSet.files().empty()) {                                                  \
        GTEST_SKIP() << "the tiny Wan set could not be written (/usr/bin/python3, numpy)"; \
    }

// An engine over a transformer of the set with the set's text encoder and
// `vae`: the transformer at the files' widths with `channels` latent channels,
// named as the model of `named_layers` layers, the set's own tokenizer and
// `version`'s autoencoder widths. `high_noise`: a high-noise expert's file.
struct TinyWanSet {
    vx_test::ScopedNetworkOverride transformer;
    vx_test::ScopedNetworkOverride autoencoder;
    VeltrixGGML engine;

    TinyWanSet(int64_t channels, int32_t named_layers, VXVersion version)
        : transformer{"wan", {WAN::WanNetworkOverride{vx_test::tiny_wan_transformer(channels, channels), named_layers},
                              vx_test::read_file(kWanVariantsSet.files() + "/tiny-umt5-tokenizer.json")}},
          autoencoder{"wan_vae", {vx_test::tiny_wan_autoencoder(version), ""}} {}

    bool init(const char* model, const char* vae, const char* high_noise = nullptr) {
        const std::string& dir = kWanVariantsSet.files();
        const vx_test::ModelFiles files{"", dir + "/" + model, dir + "/tiny-umt5.safetensors", dir + "/" + vae};
        const std::string expert = high_noise == nullptr ? "" : dir + "/" + high_noise;
        vx::ContextConfig context = vx_test::tiny_context(files);
        if (!expert.empty()) {
            context.high_noise_diffusion_model_path = expert.c_str();
        }
        return vx_test::init_engine(engine, context);
    }
};

TEST(WholeGenerationWan22, TheHighNoiseExpertHandsOverAtTheBoundary) {
    REQUIRE_WAN_VARIANTS_FILES();
    // Both experts named as the 14B models.
    TinyWanSet set(16, 40, VERSION_WAN2);
    ASSERT_TRUE(set.init("tiny-wan.safetensors", "tiny-wan-vae.safetensors", "tiny-wan-high-noise.safetensors"));
    ASSERT_EQ(set.engine.version, VERSION_WAN2);
    ASSERT_NE(set.engine.high_noise_diffusion_model, nullptr);

    vx::VideoConfig config = vx_test::tiny_request<vx::VideoConfig>("a red cube turning slowly", 7, 3.0f);
    config.video_frames    = 5;
    config.sample.steps    = 4;
    // The high-noise steps are left to the boundary (0.875).
    config.high_noise_sample.guidance.txt_cfg = 4.0f;
    vx_test::expect_video_matches(set.engine, config, 5, "wan_2_2");
}

TEST(WholeGenerationWan22, TheTextAndImageModelDecodesThroughItsOwnAutoencoder) {
    REQUIRE_WAN_VARIANTS_FILES();
    // The 5B model (named by its 30 layers) and its version, which the tiny
    // file does not tell.
    TinyWanSet set(48, 30, VERSION_WAN2_2_TI2V);
    const vx_test::ScopedVersionOverride version{kWanVariantsSet.files() + "/tiny-wan-ti2v.safetensors", VERSION_WAN2_2_TI2V};
    ASSERT_TRUE(set.init("tiny-wan-ti2v.safetensors", "tiny-wan-2-2-vae.safetensors"));
    ASSERT_EQ(set.engine.version, VERSION_WAN2_2_TI2V);

    vx::VideoConfig config = vx_test::tiny_request<vx::VideoConfig>("a red cube turning slowly", 9, 4.0f);
    config.video_frames    = 5;
    vx_test::expect_video_matches(set.engine, config, 5, "wan_2_2_ti2v");
}

TEST(WholeGenerationWanVace, DecodedFramesFollowTheTorchGeneration) {
    REQUIRE_WAN_VARIANTS_FILES();
    // Named as the 1.3B control model.
    TinyWanSet set(16, 30, VERSION_WAN2);
    ASSERT_TRUE(set.init("tiny-wan-vace.safetensors", "tiny-wan-vae.safetensors"));
    ASSERT_EQ(set.engine.diffusion_model->get_desc(), "Wan2.1-VACE-1.3B");

    vx::VideoConfig config = vx_test::tiny_request<vx::VideoConfig>("a red cube turning slowly", 13, 5.0f);
    config.video_frames    = 5;
    vx_test::expect_video_matches(set.engine, config, 5, "wan_vace");
}

} // namespace
