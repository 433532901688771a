// SD3 text-to-image on the tiny checkpoint (CLIP-L alone) with the version's
// defaults (flow prediction with shift 3, the discrete schedule, Euler),
// classifier-free guidance and the decode through the latent scale and
// shift, against the torch generation of tests/fixtures/whole_generation/sd3.
#include <gtest/gtest.h>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kSd3Set = vx_test::add_generation_set("whole-sd3", "--clip-layers 12 --vae-channels 128 sd3");

TEST(WholeGenerationSd3, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kSd3Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny SD3 checkpoint could not be written (/usr/bin/python3, numpy)";
    }
    const vx_test::ModelFiles files{dir + "/tiny-sd3.safetensors", "", "", ""};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_SD3);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a photo of a cat", 11, 4.5f), "sd3");
}

} // namespace
