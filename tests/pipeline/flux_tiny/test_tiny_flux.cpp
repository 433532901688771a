// Text-to-image on the tiny Flux set of scripts/make_tiny_models.py (the
// transformer, a T5 encoder with its small unigram tokenizer, and the
// 16-channel KL autoencoder, each its own file), through a context initialised
// from the files: two steps give a 64 x 64 image that is the same on a rerun
// and differs for another prompt, read with the set's own tokenizer; so do
// the variants that join a mask and / or a control image to the latent, and
// Chroma and the pixel-space Chroma Radiance on the T5 encoder alone, and
// Ovis Image, Flux.2 klein (128-channel latents) and SeFi-Image (144) on a
// Qwen3 encoder and Flux.2 on a Mistral one; the
// transformer stored under diffusers names gives the same image.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/flux/flux_config.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kFiles = tiny_z_image_test::add_set("tiny-flux", "--vae-channels 128 flux flux-diffusers flux-fill flux-control flex2 chroma chroma-radiance ovis flux2-klein flux2 sefi");

#define REQUIRE_FILES()                                                                      \
    if (kFiles.dir_path.empty()) {                                                           \
        GTEST_SKIP() << "the tiny Flux set could not be written (/usr/bin/python3, numpy)"; \
    }

struct TinyFlux {
    std::string diffusion;
    std::string t5        = kFiles.dir_path + "/tiny-t5.safetensors";
    std::string vae       = kFiles.dir_path + "/tiny-flux-vae.safetensors";
    // The set's tokenizer, and the Chroma approximator at the set's width.
    vx_test::ScopedNetworkOverride tokenizer{
        "flux", vx::NetworkOverride{Flux::FluxFixedWidths{32},
                                    vx_test::read_file(kFiles.dir_path + "/tiny-t5-tokenizer.json")}};
    VeltrixGGML engine;

    std::string llm       = kFiles.dir_path + "/tiny-qwen3.safetensors";
    bool pixels  = false; // pixel space: no autoencoder file
    bool with_llm = false; // the Qwen3 encoder in place of T5

    explicit TinyFlux(const char* transformer = "tiny-flux", bool pixels = false, bool with_llm = false)
        : diffusion(kFiles.dir_path + "/" + transformer + ".safetensors"), pixels(pixels), with_llm(with_llm) {}

    bool init() {
        vx::ContextConfig context;
        context.diffusion_model_path = diffusion.c_str();
        context.t5xxl_path           = with_llm ? nullptr : t5.c_str();
        context.llm_path             = with_llm ? llm.c_str() : nullptr;
        context.vae_path             = pixels ? nullptr : vae.c_str();
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        return tiny_z_image_test::init_engine(engine, context);
    }
};

vx::ImageConfig two_steps(const char* prompt) {
    vx::ImageConfig config = request(prompt);
    config.sample.steps    = 2;
    return config;
}

TEST(TinyFlux, TwoStepsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_FILES();
    TinyFlux model;
    ASSERT_TRUE(model.init());
    ASSERT_EQ(EngineInternals::runners(model.engine).version, VERSION_FLUX);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(model.engine).first_stage_model);
    EngineInternals::runners(model.engine).first_stage_model = watched;

    const vx::ImageConfig config     = two_steps("a lighthouse at dusk");
    const std::vector<uint8_t> first = generate(model.engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& latent = watched->decoded[0];
    EXPECT_EQ(latent.shape(), (vx::TensorShape{8, 8, 16, 1}));
    for (float v : latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }

    EXPECT_EQ(generate(model.engine, config), first);
    EXPECT_NE(generate(model.engine, two_steps("a bowl of ripe cherries")), first);
    // Words the set's tokenizer does not know are all <unk>: two such prompts
    // of one length read the same.
    const std::vector<uint8_t> unknown = generate(model.engine, two_steps("zebra"));
    ASSERT_FALSE(unknown.empty());
    EXPECT_EQ(generate(model.engine, two_steps("qwxyj")), unknown);
}

TEST(TinyFlux, TheTransformerUnderDiffusersNamesGivesTheSameImage) {
    REQUIRE_FILES();
    const vx::ImageConfig config = two_steps("a lighthouse at dusk");
    TinyFlux stored;
    ASSERT_TRUE(stored.init());
    const std::vector<uint8_t> image = generate(stored.engine, config);
    ASSERT_FALSE(image.empty());
    TinyFlux diffusers("tiny-flux-diffusers");
    ASSERT_TRUE(diffusers.init());
    ASSERT_EQ(EngineInternals::runners(diffusers.engine).version, VERSION_FLUX);
    EXPECT_EQ(generate(diffusers.engine, config), image);
}

TEST(TinyFlux, OtherVersionsWithTheirConditionsGenerateDeterministically) {
    REQUIRE_FILES();
    // A left-to-right grey ramp, its right half masked, vertical stripes.
    std::vector<uint8_t> init(64 * 64 * 3), mask(64 * 64), control(64 * 64 * 3);
    for (size_t i = 0; i < init.size(); i++) {
        init[i]    = static_cast<uint8_t>((i / 3) % 64 * 4);
        control[i] = ((i / 3) % 64) / 8 % 2 == 0 ? 0 : 255;
    }
    for (size_t i = 0; i < mask.size(); i++) {
        mask[i] = i % 64 >= 32 ? 255 : 0;
    }
    struct Case {
        const char* file;
        VXVersion version;
        bool masked, controlled, pixels;
        const char* llm; // "": T5
        const char* vae; // "": the 16-channel one
    };
    const Case cases[] = {
        {"tiny-flux-fill", VERSION_FLUX_FILL, true, false, false, "", ""},
        {"tiny-flux-control", VERSION_FLUX_CONTROLS, false, true, false, "", ""},
        {"tiny-flex2", VERSION_FLEX_2, true, true, false, "", ""},
        {"tiny-chroma", VERSION_CHROMA, false, false, false, "", ""},
        {"tiny-chroma-radiance", VERSION_CHROMA_RADIANCE, false, false, true, "", ""},
        {"tiny-ovis", VERSION_OVIS_IMAGE, false, false, false, "tiny-qwen3", ""},
        {"tiny-flux2-klein", VERSION_FLUX2_KLEIN, false, false, false, "tiny-qwen3", "tiny-flux2-vae"},
        {"tiny-flux2", VERSION_FLUX2, false, false, false, "tiny-mistral", "tiny-flux2-vae"},
        {"tiny-sefi", VERSION_SEFI_IMAGE, false, false, false, "tiny-qwen3", "tiny-flux2-vae"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TinyFlux model(c.file, c.pixels, c.llm[0] != '\0');
        model.llm = kFiles.dir_path + "/" + c.llm + ".safetensors";
        if (c.vae[0] != '\0') {
            model.vae = kFiles.dir_path + "/" + c.vae + ".safetensors";
        }
        ASSERT_TRUE(model.init());
        ASSERT_EQ(EngineInternals::runners(model.engine).version, c.version);
        auto with_inputs = [&](const char* prompt) {
            vx::ImageConfig config = two_steps(prompt);
            if (c.masked) {
                config.init_image = vx::Image{64, 64, 3, init.data()};
                config.mask_image = vx::Image{64, 64, 1, mask.data()};
                config.strength   = 1.0f;
            }
            if (c.controlled) {
                config.control_image = vx::Image{64, 64, 3, control.data()};
            }
            return config;
        };
        vx_test::LogCapture log;
        const std::vector<uint8_t> first = generate(model.engine, with_inputs("a lighthouse at dusk"));
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(log.count("requires both an init image and a mask image"), 0u);
        EXPECT_EQ(generate(model.engine, with_inputs("a lighthouse at dusk")), first);
        EXPECT_NE(generate(model.engine, with_inputs("a bowl of ripe cherries")), first);
    }
}

} // namespace
