// Text-to-image on the tiny pixel-space Z-Image set of
// scripts/make_tiny_models.py (the transformer with its local decoder and a
// Qwen3 text encoder): the sampler works on the 64 x 64 image itself through
// the identity autoencoder, and four steps give an image that is the same on
// a rerun and differs for another prompt.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/fake_vae.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kZImageL2pFiles = tiny_z_image_test::add_set("tiny-z-image-l2p", "z-image-l2p");

TEST(TinyZImageL2P, FourStepsOnPixelsGiveADeterministicImageThatFollowsThePrompt) {
    if (kZImageL2pFiles.dir_path.empty()) {
        GTEST_SKIP() << "the tiny Z-Image L2P set could not be written (/usr/bin/python3, numpy)";
    }
    const std::string diffusion = kZImageL2pFiles.dir_path + "/tiny-z-image-l2p.safetensors";
    const std::string llm       = kZImageL2pFiles.dir_path + "/tiny-qwen3.safetensors";
    vx::ContextConfig context;
    context.diffusion_model_path = diffusion.c_str();
    context.llm_path             = llm.c_str();
    context.n_threads            = vx_test::kComputeThreads;
    context.rng_type             = VX_RNG_CPU;
    VeltrixGGML engine;
    ASSERT_TRUE(tiny_z_image_test::init_engine(engine, context));
    ASSERT_EQ(EngineInternals::runners(engine).version, VERSION_Z_IMAGE_L2P);
    ASSERT_NE(std::dynamic_pointer_cast<FakeVAE>(EngineInternals::runners(engine).first_stage_model), nullptr);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(engine).first_stage_model);
    EngineInternals::runners(engine).first_stage_model = watched;

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& pixels = watched->decoded[0];
    EXPECT_EQ(pixels.shape(), (vx::TensorShape{64, 64, 3, 1}));
    for (float v : pixels.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }

    EXPECT_EQ(generate(engine, config), first);
    EXPECT_NE(generate(engine, request("a bowl of ripe cherries")), first);
}

} // namespace
