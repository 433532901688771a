// Z-Image text-to-image with a control image through its control branch on the
// tiny set with the version's defaults: the control image encoded into the
// 33-channel control latent (the encoder's mean, scaled and zero-padded) and
// handed with the strength to both guidance passes, the branch's refiner and
// layer hints, the decode through the latent scale and shift, against the
// torch generation of tests/fixtures/whole_generation/z_image_control.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kZImageControlSet =
    vx_test::add_generation_set("whole-z-image-control", "--qwen3-layers 36 --vae-channels 128 z-image");

TEST(WholeGenerationZImageControl, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kZImageControlSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Z-Image set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-z-image.safetensors", "", dir + "/tiny-flux-vae.safetensors"};
    files.llm                      = dir + "/tiny-qwen3.safetensors";
    const std::string control_file = dir + "/tiny-z-image-control.safetensors";
    vx::ContextConfig context      = vx_test::tiny_context(files);
    context.control_net_path       = control_file.c_str();
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_Z_IMAGE);
    // Vertical stripes 8 pixels wide, black first.
    std::vector<uint8_t> control(64 * 64 * 3);
    for (size_t i = 0; i < control.size(); i++) {
        control[i] = (i / 3) % 64 / 8 % 2 == 0 ? 0 : 255;
    }
    vx::ImageConfig config  = vx_test::tiny_request<vx::ImageConfig>("a red apple", 23, 4.0f);
    config.control_image    = vx::Image{64, 64, 3, control.data()};
    config.control_strength = 0.8f;
    vx_test::expect_generation_matches(engine, config, "z_image_control");
}

} // namespace
