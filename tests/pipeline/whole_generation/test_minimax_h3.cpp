// ZoduRuv-U3 text-to-video with sound on the tiny set (five 64 x 64 frames at
// 24 fps, two latent frames, eight audio latent frames packed behind the video
// channels) with the version's defaults (the audio-video flow prediction with
// shift 12 and audio shift 3, the discrete schedule, Euler), classifier-free
// guidance, the video decode through the latent statistics and the
// transformer decoder, and the sound through the codec's vocoder, against the
// torch generation of tests/fixtures/whole_generation/minimax_h3.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kMinimaxH3Set = vx_test::add_generation_set("whole-minimax-h3", "minimax-h3");

TEST(WholeGenerationMiniMaxH3, DecodedFramesAndSoundFollowTheTorchGeneration) {
    const std::string& dir = kMinimaxH3Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny ZoduRuv-U3 set could not be written (/usr/bin/python3, numpy)";
    }
    const video_pipeline_test::NarrowMiniMaxH3Networks narrow;
    vx_test::ModelFiles files;
    files.diffusion = dir + "/tiny-minimax-h3.safetensors";
    files.llm       = dir + "/tiny-qwen3-vl-50.safetensors";
    files.vae       = dir + "/tiny-minimax-h3-vae.safetensors";
    files.audio_vae = dir + "/tiny-minimax-h3-audio-vae.safetensors";

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_ZODURUV_U3);

    vx::VideoConfig config = vx_test::tiny_request<vx::VideoConfig>("a red apple", 5, 4.0f);
    config.video_frames    = 5;
    config.fps             = 24;
    vx_test::expect_video_matches(engine, config, 5, "minimax_h3", 32000);
}

} // namespace
