// Qwen Image text-to-image on the tiny set with the version's defaults (flow
// prediction with shift 3, the discrete schedule, Euler), classifier-free
// guidance, the caption template's hidden states after the system prompt,
// the transformer's text and image positions, and the decode through the
// per-channel latent statistics and the Wan decoder, against the torch
// generation of tests/fixtures/whole_generation/qwen_image.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_qwen_image.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kQwenImageSet = vx_test::add_generation_set("whole-qwen-image", "qwen-image");

TEST(WholeGenerationQwenImage, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kQwenImageSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Qwen Image set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-qwen-image.safetensors", "", dir + "/tiny-wan-vae.safetensors"};
    files.llm = dir + "/tiny-qwen25vl.safetensors";
    // The widths the files were written with.
    vx_test::ScopedNetworkOverride transformer{"qwen_image", {vx_test::tiny_qwen_image_transformer(), ""}};
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {vx_test::tiny_wan_autoencoder(VERSION_QWEN_IMAGE), ""}};

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_QWEN_IMAGE);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 13, 4.0f), "qwen_image");
}

} // namespace
