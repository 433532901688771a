// Text-to-image on the tiny MOSS-Image set of scripts/make_tiny_models.py (the
// transformer, a Qwen3.5-shaped text encoder with its tokenizer description
// and the 32-channel KL autoencoder, each its own file): four steps give a
// 64 x 64 image that is the same on a rerun, differs for another prompt, and
// is the same again from the transformer stored under the split-projection
// names.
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
using tiny_z_image_test::init_engine;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kMossImageFiles =
    tiny_z_image_test::add_set("tiny-moss-image", "--vae-channels 128 moss-image");

#define REQUIRE_MOSS_IMAGE_FILES()                                                                \
    if (kMossImageFiles.dir_path.empty()) {                                                       \
        GTEST_SKIP() << "the tiny MOSS-Image set could not be written (/usr/bin/python3, numpy)"; \
    }

// A context of the set with the transformer file `diffusion`.
struct MossEngine {
    std::string diffusion, llm, vae, tokenizer;
    vx::ContextConfig context;
    VeltrixGGML engine;

    explicit MossEngine(const std::string& transformer)
        : diffusion(kMossImageFiles.dir_path + "/" + transformer),
          llm(kMossImageFiles.dir_path + "/tiny-qwen3-5.safetensors"),
          vae(kMossImageFiles.dir_path + "/tiny-flux2-vae.safetensors"),
          tokenizer(kMossImageFiles.dir_path + "/tiny-qwen3-5-tokenizer.json") {
        context.diffusion_model_path = diffusion.c_str();
        context.llm_path             = llm.c_str();
        context.vae_path             = vae.c_str();
        context.tokenizer            = tokenizer.c_str();
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
    }
};

TEST(TinyMOSSImage, FourStepsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_MOSS_IMAGE_FILES();
    MossEngine m("tiny-moss-image.safetensors");
    {
        vx_test::LogCapture log;
        ASSERT_TRUE(init_engine(m.engine, m.context));
        EXPECT_EQ(log.count("unknown tensor"), 0u); // every tensor of the files has its place
    }
    ASSERT_EQ(EngineInternals::runners(m.engine).version, VERSION_MOSS_IMAGE);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(m.engine).first_stage_model);
    EngineInternals::runners(m.engine).first_stage_model = watched;

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(m.engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& latent = watched->decoded[0];
    EXPECT_EQ(latent.shape(), (vx::TensorShape{4, 4, 128, 1}));
    for (float v : latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }

    EXPECT_EQ(generate(m.engine, config), first);
    EXPECT_NE(generate(m.engine, request("a bowl of ripe cherries")), first);

    MossEngine split("tiny-moss-image-diffusers.safetensors");
    {
        vx_test::LogCapture log;
        ASSERT_TRUE(init_engine(split.engine, split.context));
        EXPECT_EQ(log.count("unknown tensor"), 0u);
    }
    ASSERT_EQ(EngineInternals::runners(split.engine).version, VERSION_MOSS_IMAGE);
    EXPECT_EQ(generate(split.engine, config), first);
}

TEST(TinyMOSSImage, TheTextEncoderNeedsTheTokenizerFile) {
    REQUIRE_MOSS_IMAGE_FILES();
    MossEngine m("tiny-moss-image.safetensors");
    m.context.tokenizer = nullptr;
    vx_test::LogCapture log;
    EXPECT_FALSE(m.engine.init(m.context));
    EXPECT_GE(log.count("MOSS-Image requires the official Qwen3.5 tokenizer.json"), 1u);
}

} // namespace
