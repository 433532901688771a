// Boogu Image text-to-image on the tiny set with the version's defaults (flow
// prediction with shift 3.16, the discrete schedule, Euler, sigma handed to
// the network, which embeds one minus it and negates its output),
// classifier-free guidance, the system template's hidden states (the edit
// text for the empty negative prompt), the text and image positions, and the
// decode through the latent scale and shift, against the torch generation of
// tests/fixtures/whole_generation/boogu_image.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kBooguImageSet = vx_test::add_generation_set("whole-boogu-image", "boogu-image");

TEST(WholeGenerationBooguImage, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kBooguImageSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Boogu Image set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-boogu-image.safetensors", "", dir + "/tiny-flux-vae.safetensors"};
    files.llm = dir + "/tiny-qwen3.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_BOOGU_IMAGE);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 29, 4.0f), "boogu_image");
}

} // namespace
