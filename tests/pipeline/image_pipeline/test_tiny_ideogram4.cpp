// Text-to-image on the tiny Ideogram 4 set of scripts/make_tiny_models.py
// (the transformer, a separate unconditional transformer, a Qwen3 text
// encoder of 36 layers and the 32-channel autoencoder of the 16x latents,
// each its own file), through a context initialised from the files with the
// small widths given through the test-only network override: four guided
// steps give a 64 x 64 image that is the same on a rerun, another without the
// unconditional file, and an unreadable unconditional file refuses the context.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/ideogram4/ideogram4.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_ideogram4.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

// Bound during static initialisation, so the set is registered before a test body runs and reads
// dir_path.
const tiny_z_image_test::TinySetFiles& kIdeogram4Files = tiny_z_image_test::add_set("tiny-ideogram4", "--vae-channels 128 ideogram4");

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would go on with an empty dir_path.
#define REQUIRE_IDEOGRAM4_FILES()                                                                   \
    if (kIdeogram4Files.dir_path.empty()) {                                                         \
        GTEST_SKIP() << "the tiny Ideogram 4 set could not be written (/usr/bin/python3, numpy)"; \
    }

// Members are built in order and destroyed in reverse, so the width override is in place before
// the engine exists and is lifted only after the engine is gone.
struct TinyIdeogram4 {
    vx_test::ScopedNetworkOverride widths{"ideogram4", vx::NetworkOverride{vx_test::tiny_ideogram4_widths(), ""}};
    std::string diffusion = kIdeogram4Files.dir_path + "/tiny-ideogram4.safetensors";
    std::string uncond    = kIdeogram4Files.dir_path + "/tiny-ideogram4-uncond.safetensors";
    std::string llm       = kIdeogram4Files.dir_path + "/tiny-qwen3-vl.safetensors";
    std::string vae       = kIdeogram4Files.dir_path + "/tiny-flux2-vae.safetensors";
    VeltrixGGML engine;

    // The result holds bare pointers into this object's strings and to uncond_path, so both must
    // outlive its use. A null uncond_path asks for a context without the unconditional
    // transformer.
    vx::ContextConfig context(const char* uncond_path) const {
        vx::ContextConfig context;
        context.diffusion_model_path        = diffusion.c_str();
        context.uncond_diffusion_model_path = uncond_path;
        context.llm_path                    = llm.c_str();
        context.vae_path                    = vae.c_str();
        context.n_threads                   = vx_test::kComputeThreads;
        context.rng_type                    = VX_RNG_CPU;
        return context;
    }
};

TEST(TinyIdeogram4, GuidedStepsGiveADeterministicImageThatTheUnconditionalModelShapes) {
    REQUIRE_IDEOGRAM4_FILES();
    // Kept outside the block so that the image outlives the first engine and can be compared with
    // the second one's.
    std::vector<uint8_t> with_uncond;
    {
        // The block ends this model, and with it its override of the "ideogram4" key, before the
        // second model sets the same key.
        TinyIdeogram4 model;
        ASSERT_TRUE(tiny_z_image_test::init_engine(model.engine, model.context(model.uncond.c_str())));
        ASSERT_EQ(EngineInternals::runners(model.engine).version, VERSION_IDEOGRAM4);
        auto runner = std::dynamic_pointer_cast<Ideogram4::Ideogram4Runner>(
            EngineInternals::runners(model.engine).diffusion_model);
        ASSERT_NE(runner, nullptr);
        EXPECT_TRUE(runner->has_uncond);
        // The wrapper must be in place before the first generate call, or that decode would go
        // unrecorded.
        auto watched =
            std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(model.engine).first_stage_model);
        EngineInternals::runners(model.engine).first_stage_model = watched;

        const vx::ImageConfig config = request("a lighthouse at dusk");
        // Guidance computes u + s * (c - u); at s = 1 this is just c, and the unconditional model
        // could not shape the image.
        ASSERT_GT(config.sample.guidance.txt_cfg, 1.0f);
        with_uncond = generate(model.engine, config);
        ASSERT_FALSE(with_uncond.empty());
        ASSERT_EQ(watched->decoded.size(), 1u);
        // 64 pixels at 16 per latent cell give 4 x 4, and 32 channels times a 2 x 2 patch give
        // 128.
        EXPECT_EQ(watched->decoded[0].shape(), (vx::TensorShape{4, 4, 128, 1}));
        for (float v : watched->decoded[0].values()) {
            ASSERT_TRUE(std::isfinite(v));
        }
        EXPECT_EQ(generate(model.engine, config), with_uncond);
    }
    // Same prompt and settings as above, so the unconditional file is the only input that differs.
    TinyIdeogram4 model;
    ASSERT_TRUE(tiny_z_image_test::init_engine(model.engine, model.context(nullptr)));
    const std::vector<uint8_t> without = generate(model.engine, request("a lighthouse at dusk"));
    ASSERT_FALSE(without.empty());
    EXPECT_NE(without, with_uncond);
}

TEST(TinyIdeogram4, AnUnreadableUnconditionalFileRefusesTheContext) {
    REQUIRE_IDEOGRAM4_FILES();
    TinyIdeogram4 model;
    const std::string missing = kIdeogram4Files.dir_path + "/missing.safetensors";
    // Capture starts before init, since the messages counted below are logged while it runs.
    vx_test::LogCapture log;
    EXPECT_FALSE(model.engine.init(model.context(missing.c_str())));
    EXPECT_EQ(log.count("loading unconditional diffusion model from '" + missing + "' failed"), 2u); // warning, error
}

} // namespace
