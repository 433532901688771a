// LingBot Video text-to-video on the tiny set (five 64 x 64 frames, two latent
// frames) with the version's defaults (flow prediction with shift 3, the
// discrete schedule, Euler), classifier-free guidance, the system prompt cut
// off the text encoder's states, video tokens placed before the text in the
// rotary positions, and the decode through the per-channel latent statistics
// and the causal Wan 2.1 decoder, against the torch generation of
// tests/fixtures/whole_generation/lingbot_video.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kLingbotVideoSet = vx_test::add_generation_set("whole-lingbot-video", "lingbot-video");

TEST(WholeGenerationLingBotVideo, DecodedFramesFollowTheTorchGeneration) {
    const std::string& dir = kLingbotVideoSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny LingBot Video set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {video_pipeline_test::tiny_lingbot_video_autoencoder(), ""}};
    vx_test::ModelFiles files;
    files.diffusion = dir + "/tiny-lingbot-video.safetensors";
    files.llm       = dir + "/tiny-qwen3-36.safetensors";
    files.vae       = dir + "/tiny-wan-vae.safetensors";

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_LINGBOT_VIDEO);

    vx::VideoConfig config = vx_test::tiny_request<vx::VideoConfig>("a red apple", 5, 4.0f);
    config.video_frames    = 5;
    vx_test::expect_video_matches(engine, config, 5, "lingbot_video");
}

} // namespace
