// Z-Image text-to-image on the tiny set with the version's defaults (flow
// prediction with shift 3, the discrete schedule, Euler, the reversed
// timestep and the negated prediction), classifier-free guidance, the chat
// template's hidden states of the text model's layer 35, the padded caption
// and image positions, and the decode through the latent scale and shift,
// against the torch generation of tests/fixtures/whole_generation/z_image.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

// A 36-layer text model, so that the selected layer is neither the last nor the final norm.
vx_test::GenerationSet& kZImageSet =
    vx_test::add_generation_set("whole-z-image", "--qwen3-layers 36 --vae-channels 128 z-image");

TEST(WholeGenerationZImage, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kZImageSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Z-Image set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-z-image.safetensors", "", dir + "/tiny-flux-vae.safetensors"};
    files.llm = dir + "/tiny-qwen3.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_Z_IMAGE);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 17, 4.0f), "z_image");
}

} // namespace
