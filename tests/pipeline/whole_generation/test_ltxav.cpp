// LTX-AV text-to-video with sound on the tiny set (nine 64 x 64 frames at
// 24 fps, two latent frames, ten audio latent frames packed behind the video
// channels) with the version's defaults (flux flow prediction, the LTX2
// schedule over the token count, Euler), classifier-free guidance, the video
// decode through the per-channel statistics and the LTX video decoder, and
// the sound through the audio decoder and the vocoder, against the torch
// generation of tests/fixtures/whole_generation/ltxav. The text encoder is
// the hidden-state stand-in of the video pipeline tests.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "pipeline/video_pipeline/tiny_ltxav_text.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kLtxavSet = vx_test::add_generation_set("whole-ltxav", "ltxav");

TEST(WholeGenerationLTXAV, DecodedFramesAndSoundFollowTheTorchGeneration) {
    const std::string& dir = kLtxavSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny LTX-AV set could not be written (/usr/bin/python3, numpy)";
    }
    const video_pipeline_test::TinyLTXAVText text_encoder;
    vx_test::ModelFiles files;
    files.model     = dir + "/tiny-ltxav.safetensors";
    files.audio_vae = dir + "/tiny-ltxav-audio-vae.safetensors";

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_LTXAV);

    vx::VideoConfig config = vx_test::tiny_request<vx::VideoConfig>("a red cube turning slowly", 5, 4.0f);
    config.video_frames    = 9;
    config.fps             = 24;
    vx_test::expect_video_matches(engine, config, 9, "ltxav", 16000);
}

} // namespace
