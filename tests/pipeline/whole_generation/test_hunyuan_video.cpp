// Hunyuan Video text-to-video on the tiny set (five 64 x 64 frames, two
// latent frames) with the version's defaults (flow prediction with shift 7,
// the discrete schedule, Euler), classifier-free guidance, the video system
// prompt cut off the text encoder's states, and the decode through the
// latent scale and the causal video decoder, against the torch generation of
// tests/fixtures/whole_generation/hunyuan_video.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kHunyuanVideoSet = vx_test::add_generation_set("whole-hunyuan-video", "hunyuan-video");

TEST(WholeGenerationHunyuanVideo, DecodedFramesFollowTheTorchGeneration) {
    const std::string& dir = kHunyuanVideoSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Hunyuan Video set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ScopedNetworkOverride autoencoder{"hunyuan_video_vae", {video_pipeline_test::tiny_hunyuan_video_autoencoder(), ""}};
    vx_test::ModelFiles files;
    files.diffusion = dir + "/tiny-hunyuan-video.safetensors";
    files.llm       = dir + "/tiny-qwen25vl-28.safetensors";
    files.vae       = dir + "/tiny-hunyuan-video-vae.safetensors";

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_HUNYUAN_VIDEO);

    vx::VideoConfig config = vx_test::tiny_request<vx::VideoConfig>("a red apple", 5, 4.0f);
    config.video_frames    = 5;
    vx_test::expect_video_matches(engine, config, 5, "hunyuan_video");
}

} // namespace
