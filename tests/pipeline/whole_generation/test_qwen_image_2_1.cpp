// Qwen Image 2.1 text-to-image on the tiny set with the version's defaults
// (flow prediction, the Flux schedule with the version's sequence bounds,
// shifts and terminal stretch, Euler), classifier-free guidance, the chat
// template's last-layer hidden states after the system prompt, the causal
// text segment before the latent with its positions, and the decode of the
// 64-channel latent through its per-channel statistics into four image
// channels, against the torch generation of
// tests/fixtures/whole_generation/qwen_image_2_1.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_qwen_image.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kQwenImage21Set = vx_test::add_generation_set("whole-qwen-image-2-1", "qwen-image-2-1");

TEST(WholeGenerationQwenImage21, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kQwenImage21Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Qwen Image 2.1 set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-qwen-image-2-1.safetensors", "", dir + "/tiny-wan-vae-2-1.safetensors"};
    files.llm = dir + "/tiny-qwen3.safetensors";
    // The autoencoder's width the file was written with.
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae",
                                               {vx_test::tiny_wan_autoencoder(VERSION_QWEN_IMAGE_2_1), ""}};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_QWEN_IMAGE_2_1);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 31, 4.0f),
                                       "qwen_image_2_1");
}

} // namespace
