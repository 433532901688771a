// Text-to-image on the tiny Mage Flow set of scripts/make_tiny_models.py (the
// transformer, a Qwen3 text encoder and the Mage autoencoder, each its own
// file, at the widths the network override registers), through a context
// initialised from the files: four steps give a 64 x 64 image through a
// 4 x 4 x 128 latent that the diffusion decoder turns into pixels, the same
// on a rerun and different for another prompt.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/vae/mage_flow/mage_flow_vae.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "support/tiny_mage_flow.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kMageFlowFiles = tiny_z_image_test::add_set("tiny-mage-flow", "mage-flow");

TEST(TinyMageFlow, FourStepsGiveADeterministicImageThatFollowsThePrompt) {
    if (kMageFlowFiles.dir_path.empty()) {
        GTEST_SKIP() << "the tiny Mage Flow set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::TinyMageFlowWidths widths;
    const std::string diffusion = kMageFlowFiles.dir_path + "/tiny-mage-flow.safetensors";
    const std::string llm       = kMageFlowFiles.dir_path + "/tiny-qwen3.safetensors";
    const std::string vae       = kMageFlowFiles.dir_path + "/tiny-mage-vae.safetensors";
    vx::ContextConfig context;
    context.diffusion_model_path = diffusion.c_str();
    context.llm_path             = llm.c_str();
    context.vae_path             = vae.c_str();
    context.n_threads            = vx_test::kComputeThreads;
    context.rng_type             = VX_RNG_CPU;
    VeltrixGGML engine;
    ASSERT_TRUE(tiny_z_image_test::init_engine(engine, context));
    ASSERT_EQ(EngineInternals::runners(engine).version, VERSION_MAGE_FLOW);
    ASSERT_NE(
        std::dynamic_pointer_cast<MageFlowVAE::MageFlowVAERunner>(EngineInternals::runners(engine).first_stage_model),
        nullptr);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(engine).first_stage_model);
    EngineInternals::runners(engine).first_stage_model = watched;

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& latent = watched->decoded[0];
    EXPECT_EQ(latent.shape(), (vx::TensorShape{4, 4, 128, 1}));
    for (float v : latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    // Not one flat colour.
    EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<std::ptrdiff_t>(first.size()));

    EXPECT_EQ(generate(engine, config), first);
    EXPECT_NE(generate(engine, request("a bowl of ripe cherries")), first);
}

} // namespace
