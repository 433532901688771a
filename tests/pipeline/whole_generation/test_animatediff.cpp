// AnimateDiff on the tiny SD 1.x checkpoint with its motion modules: a clip of
// three frames generated as one batch with SD 1.x's defaults (epsilon
// prediction, discrete schedule, ancestral Euler), classifier-free guidance,
// the motion modules attending over the frames, and every frame decoded by
// the KL autoencoder, against the torch generation of
// tests/fixtures/whole_generation/animatediff.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

// The checkpoint of the SD 1.x reference; motion modules whose positional
// tables and output projections reach the frames as trained ones do.
vx_test::GenerationSet& kAnimatediffSet = vx_test::add_generation_set(
    "whole-animatediff", "--clip-layers 12 --vae-channels 128 --motion-gain 4 sd1 sd1-motion");

TEST(WholeGenerationAnimateDiff, DecodedFramesFollowTheTorchGeneration) {
    const std::string& dir = kAnimatediffSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny SD 1.x files could not be written (/usr/bin/python3, numpy)";
    }
    const vx_test::ModelFiles files{dir + "/tiny-sd1.safetensors", "", "", ""};
    const std::string motion = dir + "/tiny-sd1-motion.safetensors";
    vx::ContextConfig context     = vx_test::tiny_context(files);
    context.motion_module_path    = motion.c_str();
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    ASSERT_TRUE(engine.model_config->has_motion_module);
    vx::VideoConfig config = vx_test::tiny_request<vx::VideoConfig>("a photo of a cat", 5, 5.0f);
    config.video_frames    = 3;
    vx_test::expect_video_matches(engine, config, 3, "animatediff");
}

} // namespace
