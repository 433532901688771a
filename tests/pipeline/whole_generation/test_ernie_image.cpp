// Ernie Image text-to-image on the tiny set with the version's defaults (flow
// prediction with shift 4, the discrete schedule, Euler), classifier-free
// guidance, the language model's states after layer 25 for the prompt alone,
// the image-first positions, and the decode through the 128-channel latent
// statistics and the 2 x 2 unfolding into the 32-channel autoencoder, against
// the torch generation of tests/fixtures/whole_generation/ernie_image.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kErnieImageSet = vx_test::add_generation_set("whole-ernie-image", "--vae-channels 128 ernie-image");

TEST(WholeGenerationErnieImage, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kErnieImageSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Ernie Image set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-ernie-image.safetensors", "", dir + "/tiny-flux2-vae.safetensors"};
    files.llm = dir + "/tiny-ministral.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_ERNIE_IMAGE);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 31, 4.0f), "ernie_image");
}

} // namespace
