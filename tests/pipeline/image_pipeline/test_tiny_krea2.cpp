// Text-to-image on the tiny Krea2 set of scripts/make_tiny_models.py (the
// transformer, a 36-layer Qwen3 text encoder and a narrow Wan 2.1
// autoencoder, each its own file), through a context initialised from the
// files: four steps give a 64 x 64 image that is the same on a rerun and
// differs for another prompt, and the transformer under diffusers-style
// names gives the same image.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/vae/wan/wan_vae_blocks.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kKrea2Files = tiny_z_image_test::add_set("tiny-krea2", "krea2 krea2-diffusers");

#define REQUIRE_KREA2_FILES()                                                                  \
    if (kKrea2Files.dir_path.empty()) {                                                        \
        GTEST_SKIP() << "the tiny Krea2 set could not be written (/usr/bin/python3, numpy)"; \
    }

// The script's autoencoder: base width 8, one residual block a stage.
WAN::WanVAEConfig tiny_wan_vae() {
    WAN::WanVAEConfig c;
    c.encoder_dim = 8;
    c.decoder_dim = 8;
    c.res_blocks  = 1;
    return c;
}

struct TinyKrea2 {
    vx_test::ScopedNetworkOverride vae_width{"wan_vae", {tiny_wan_vae(), ""}};
    std::string llm = kKrea2Files.dir_path + "/tiny-qwen3-36.safetensors";
    std::string vae = kKrea2Files.dir_path + "/tiny-wan-vae.safetensors";
    std::string diffusion;
    VeltrixGGML engine;

    bool init(const std::string& transformer) {
        diffusion = kKrea2Files.dir_path + "/" + transformer;
        vx::ContextConfig context;
        context.diffusion_model_path = diffusion.c_str();
        context.llm_path             = llm.c_str();
        context.vae_path             = vae.c_str();
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        return tiny_z_image_test::init_engine(engine, context);
    }
};

TEST(TinyKrea2, FourStepsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_KREA2_FILES();
    TinyKrea2 model;
    ASSERT_TRUE(model.init("tiny-krea2.safetensors"));
    ASSERT_EQ(EngineInternals::runners(model.engine).version, VERSION_KREA2);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(model.engine).first_stage_model);
    EngineInternals::runners(model.engine).first_stage_model = watched;

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(model.engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& latent = watched->decoded[0];
    EXPECT_EQ(latent.shape(), (vx::TensorShape{8, 8, 16, 1}));
    for (float v : latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(generate(model.engine, config), first);
    EXPECT_NE(generate(model.engine, request("a bowl of ripe cherries")), first);

    TinyKrea2 renamed;
    ASSERT_TRUE(renamed.init("tiny-krea2-diffusers.safetensors"));
    ASSERT_EQ(EngineInternals::runners(renamed.engine).version, VERSION_KREA2);
    EXPECT_EQ(generate(renamed.engine, config), first);
}

} // namespace
