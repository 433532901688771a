// Text-to-image on the tiny Ernie Image set of scripts/make_tiny_models.py (the
// transformer, a Ministral-shaped language model read through the built-in
// Mistral tokenizer and the 32-channel KL autoencoder, each its own file),
// through a context initialised from the files: four steps give a 64 x 64
// image that is the same on a rerun and differs for another prompt.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kErnieImageFiles =
    tiny_z_image_test::add_set("tiny-ernie-image", "--vae-channels 128 ernie-image");

#define REQUIRE_ERNIE_IMAGE_FILES()                                                                  \
    if (kErnieImageFiles.dir_path.empty()) {                                                         \
        GTEST_SKIP() << "the tiny Ernie Image set could not be written (/usr/bin/python3, numpy)"; \
    }

TEST(TinyErnieImage, FourStepsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_ERNIE_IMAGE_FILES();
    const std::string diffusion = kErnieImageFiles.dir_path + "/tiny-ernie-image.safetensors";
    const std::string llm       = kErnieImageFiles.dir_path + "/tiny-ministral.safetensors";
    const std::string vae       = kErnieImageFiles.dir_path + "/tiny-flux2-vae.safetensors";
    vx::ContextConfig context;
    context.diffusion_model_path = diffusion.c_str();
    context.llm_path             = llm.c_str();
    context.vae_path             = vae.c_str();
    context.n_threads            = vx_test::kComputeThreads;
    context.rng_type             = VX_RNG_CPU;
    VeltrixGGML engine;
    {
        vx_test::LogCapture log;
        ASSERT_TRUE(engine.init(context));
        EXPECT_EQ(log.count("unknown tensor"), 0u); // every tensor of the files has its place
    }
    ASSERT_EQ(EngineInternals::runners(engine).version, VERSION_ERNIE_IMAGE);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(engine).first_stage_model);
    EngineInternals::runners(engine).first_stage_model = watched;

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.size(), 64u * 64 * 3);
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& latent = watched->decoded[0];
    EXPECT_EQ(latent.shape(), (vx::TensorShape{4, 4, 128, 1}));
    for (float v : latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }

    EXPECT_EQ(generate(engine, config), first);
    EXPECT_NE(generate(engine, request("a bowl of ripe cherries")), first);
}

} // namespace
