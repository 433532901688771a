// Qwen Image Layered text-to-image on the tiny set with the version's defaults
// (three layers: a latent of four frames, flow prediction with shift 3, the
// discrete schedule, Euler), classifier-free guidance, the caption template's
// hidden states after the system prompt, the layered timestep condition, the
// frame-by-frame token positions, and each frame decoded on its own through
// the per-channel statistics into an RGBA image, against the torch generation
// of tests/fixtures/whole_generation/qwen_image_layered.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_qwen_image.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kQwenImageLayeredSet = vx_test::add_generation_set("whole-qwen-image-layered", "qwen-image-layered");

TEST(WholeGenerationQwenImageLayered, EveryLayerFollowsTheTorchGeneration) {
    const std::string& dir = kQwenImageLayeredSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Qwen Image Layered set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-qwen-image-layered.safetensors", "",
                              dir + "/tiny-wan-vae-rgba.safetensors"};
    files.llm = dir + "/tiny-qwen25vl.safetensors";
    // The widths the files were written with.
    vx_test::ScopedNetworkOverride transformer{"qwen_image", {vx_test::tiny_qwen_image_transformer(), ""}};
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae",
                                               {vx_test::tiny_wan_autoencoder(VERSION_QWEN_IMAGE_LAYERED), ""}};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_QWEN_IMAGE_LAYERED);
    // The default three layers give four images.
    vx_test::expect_generation_images_match(
        engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 37, 4.0f), 4, "qwen_image_layered");
}

} // namespace
