// SD 1.x text-to-image on the tiny checkpoint with the version's defaults
// (epsilon prediction, discrete schedule, ancestral Euler), classifier-free
// guidance and the KL decode, against the torch generation of
// tests/fixtures/whole_generation/sd1.
#include <gtest/gtest.h>

#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/tiny_checkpoint.h"
#include "support/whole_generation.h"

namespace {

const auto* const kCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

TEST(WholeGenerationSd1, DecodedPixelsFollowTheTorchGeneration) {
    VX_REQUIRE_TINY_SD1();
    const vx_test::ModelFiles files{vx_test::TinySd1Files::path, "", "", ""};
    VeltrixGGML engine;
    ASSERT_TRUE(tiny_z_image_test::init_engine(engine, vx_test::tiny_context(files)));
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a photo of a cat", 42, 5.0f), "sd1");
}

} // namespace
