// SD 1.x text-to-image on the tiny checkpoint with the version's defaults
// (epsilon prediction, discrete schedule, ancestral Euler), classifier-free
// guidance and the KL decode, against the torch generation of
// tests/fixtures/whole_generation/sd1.
#include <gtest/gtest.h>

#include "pipeline/diffusion_engine.h"
#include "support/compute_threads.h"
#include "support/tiny_checkpoint.h"
#include "support/whole_generation.h"

namespace {

const auto* const kCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

TEST(WholeGenerationSd1, DecodedPixelsFollowTheTorchGeneration) {
    VX_REQUIRE_TINY_SD1();
    VeltrixGGML engine;
    vx::ContextConfig context;
    context.model_path = vx_test::TinySd1Files::path.c_str();
    context.n_threads  = vx_test::kComputeThreads;
    context.rng_type   = CPU_RNG;
    ASSERT_TRUE(engine.init(context));

    vx::ImageConfig config;
    config.prompt                  = "a photo of a cat";
    config.negative_prompt         = "";
    config.width                   = 64;
    config.height                  = 64;
    config.seed                    = 42;
    config.sample.steps            = 3;
    config.sample.guidance.txt_cfg = 5.0f;
    vx_test::expect_generation_matches(engine, config, "sd1");
}

} // namespace
