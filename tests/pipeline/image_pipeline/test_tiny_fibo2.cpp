// Text-to-image on the tiny Fibo 2.0 set of scripts/make_tiny_models.py (the
// transformer, a 36-layer Qwen3-VL language model at width 32 that the
// conditioner takes through the test-only size override, and the 32-channel
// autoencoder with latents packed into 128 channels), through a context
// initialised from the files: four steps give a 64 x 64 image that is the
// same on a rerun and differs for another prompt, and the transformer stored
// under the released files' names gives the same image.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/fibo2/fibo2_conditioner.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kFibo2Files = tiny_z_image_test::add_set("tiny-fibo2", "--vae-channels 128 fibo2");

#define REQUIRE_FIBO2_FILES()                                                                  \
    if (kFibo2Files.dir_path.empty()) {                                                        \
        GTEST_SKIP() << "the tiny Fibo 2.0 set could not be written (/usr/bin/python3, numpy)"; \
    }

struct TinyFibo2 {
    std::string llm = kFibo2Files.dir_path + "/tiny-qwen3-vl.safetensors";
    std::string vae = kFibo2Files.dir_path + "/tiny-flux2-vae.safetensors";
    std::string diffusion;
    VeltrixGGML engine;

    explicit TinyFibo2(const char* transformer) : diffusion(kFibo2Files.dir_path + "/" + transformer) {}

    bool init() {
        vx_test::ScopedNetworkOverride encoder(Fibo2Conditioner::kOverrideKey, {Fibo2EncoderShape{36, 32}, ""});
        vx::ContextConfig context;
        context.diffusion_model_path = diffusion.c_str();
        context.llm_path             = llm.c_str();
        context.vae_path             = vae.c_str();
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        return tiny_z_image_test::init_engine(engine, context);
    }
};

TEST(TinyFibo2, FourStepsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_FIBO2_FILES();
    TinyFibo2 model("tiny-fibo2.safetensors");
    ASSERT_TRUE(model.init());
    ASSERT_EQ(EngineInternals::runners(model.engine).version, VERSION_FIBO2);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(model.engine).first_stage_model);
    EngineInternals::runners(model.engine).first_stage_model = watched;

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(model.engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& latent = watched->decoded[0];
    EXPECT_EQ(latent.shape(), (vx::TensorShape{4, 4, 128, 1}));
    for (float v : latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }

    EXPECT_EQ(generate(model.engine, config), first);
    EXPECT_NE(generate(model.engine, request("a bowl of ripe cherries")), first);

    TinyFibo2 released("tiny-fibo2-reference.safetensors");
    ASSERT_TRUE(released.init());
    EXPECT_EQ(generate(released.engine, config), first);
}

} // namespace
