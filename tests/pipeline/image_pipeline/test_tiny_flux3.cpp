// Image generation on the tiny Flux.3 Image Klein set of
// scripts/make_tiny_models.py (the three-stream transformer, a 36-layer Qwen3
// text encoder whose stacked hidden layers are its text, and the 32-channel
// Flux.2 autoencoder, each its own file), through a context initialised from
// the files: four steps with one reference image give a 64 x 64 image that is
// the same on a rerun and follows the prompt and the reference, and the
// transformer under diffusers names gives the same image.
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

const tiny_z_image_test::TinySetFiles& kFlux3Files =
    tiny_z_image_test::add_set("tiny-flux3", "--vae-channels 128 flux3 flux3-diffusers");

#define REQUIRE_FLUX3_FILES()                                                                   \
    if (kFlux3Files.dir_path.empty()) {                                                         \
        GTEST_SKIP() << "the tiny Flux.3 set could not be written (/usr/bin/python3, numpy)"; \
    }

struct TinyFlux3 {
    std::string llm = kFlux3Files.dir_path + "/tiny-qwen3-36.safetensors";
    std::string vae = kFlux3Files.dir_path + "/tiny-flux2-vae.safetensors";
    std::string diffusion;
    VeltrixGGML engine;

    bool init(const std::string& transformer) {
        diffusion = kFlux3Files.dir_path + "/" + transformer;
        vx::ContextConfig context;
        context.diffusion_model_path = diffusion.c_str();
        context.llm_path             = llm.c_str();
        context.vae_path             = vae.c_str();
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        vx_test::LogCapture log;
        const bool          ok = tiny_z_image_test::init_engine(engine, context);
        EXPECT_EQ(log.count("unknown tensor"), 0u); // every tensor of the files has its place
        return ok;
    }
};

// A 64 x 64 RGB pattern; `shift` moves its stripes.
std::vector<uint8_t> pattern(int shift) {
    std::vector<uint8_t> px(64 * 64 * 3);
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = static_cast<uint8_t>(((i / 3) % 64 + (i / 192) * 3 + shift) % 64 * 4 + i % 3 * 20);
    }
    return px;
}

TEST(TinyFlux3, OneReferenceImageGivesADeterministicImageThatFollowsItsInputs) {
    REQUIRE_FLUX3_FILES();
    TinyFlux3 model;
    ASSERT_TRUE(model.init("tiny-flux3.safetensors"));
    ASSERT_EQ(EngineInternals::runners(model.engine).version, VERSION_FLUX3_IMAGE_KLEIN);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(model.engine).first_stage_model);
    EngineInternals::runners(model.engine).first_stage_model = watched;

    std::vector<uint8_t> pixels_a = pattern(0), pixels_b = pattern(17);
    vx::Image            ref_a{64, 64, 3, pixels_a.data()}, ref_b{64, 64, 3, pixels_b.data()};
    vx::ImageConfig      config = request("a lighthouse at dusk");
    config.ref_images           = &ref_a;
    config.ref_image_count      = 1;
    const std::vector<uint8_t> first = generate(model.engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    for (float v : watched->decoded[0].values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(generate(model.engine, config), first);

    vx::ImageConfig other_prompt = config;
    other_prompt.prompt          = "a bowl of ripe cherries";
    EXPECT_NE(generate(model.engine, other_prompt), first);
    vx::ImageConfig other_ref = config;
    other_ref.ref_images      = &ref_b;
    EXPECT_NE(generate(model.engine, other_ref), first);

    TinyFlux3 renamed;
    ASSERT_TRUE(renamed.init("tiny-flux3-diffusers.safetensors"));
    ASSERT_EQ(EngineInternals::runners(renamed.engine).version, VERSION_FLUX3_IMAGE_KLEIN);
    EXPECT_EQ(generate(renamed.engine, config), first);
}

} // namespace
