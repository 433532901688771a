// SD 1.x text-to-image on the tiny checkpoint with the version's defaults
// (epsilon prediction, discrete schedule, ancestral Euler), classifier-free
// guidance and the KL decode, against the torch generation of
// tests/fixtures/whole_generation/sd1.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

// The checkpoint alone, with the options of support/tiny_checkpoint.h (so the
// two share the script's cached set).
vx_test::GenerationSet& kSd1Set = vx_test::add_generation_set("whole-sd1", "--clip-layers 12 --vae-channels 128 sd1");

TEST(WholeGenerationSd1, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kSd1Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny SD 1.x checkpoint could not be written (/usr/bin/python3, numpy)";
    }
    const vx_test::ModelFiles files{dir + "/tiny-sd1.safetensors", "", "", ""};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a photo of a cat", 42, 5.0f), "sd1");
}

} // namespace
