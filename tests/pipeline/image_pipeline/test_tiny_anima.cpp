// Text-to-image on the tiny Anima set of scripts/make_tiny_models.py (the
// transformer and its adapter at widths registered through the test-only
// override, a 32-wide Qwen3 language model, the Wan autoencoder and a small
// T5 tokenizer description handed over the same way), through a context
// initialised from the files: four steps give a 64 x 64 image that is the
// same on a rerun and differs for another prompt, and the transformer stored
// without its "net." root gives the same image.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_anima.h"
#include "support/tiny_qwen_image.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kAnimaFiles = tiny_z_image_test::add_set("tiny-anima", "anima");

#define REQUIRE_ANIMA_FILES()                                                               \
    if (kAnimaFiles.dir_path.empty()) {                                                     \
        GTEST_SKIP() << "the tiny Anima set could not be written (/usr/bin/python3, numpy)"; \
    }

struct TinyAnima {
    std::string llm = kAnimaFiles.dir_path + "/tiny-qwen3.safetensors";
    std::string vae = kAnimaFiles.dir_path + "/tiny-wan-vae.safetensors";
    std::string diffusion;
    vx_test::ScopedNetworkOverride widths{
        "anima", {vx_test::tiny_anima_widths(), vx_test::read_file(kAnimaFiles.dir_path + "/tiny-t5-tokenizer.json")}};
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {vx_test::tiny_wan_autoencoder(VERSION_ANIMA), ""}};
    VeltrixGGML engine;

    explicit TinyAnima(const char* transformer) : diffusion(kAnimaFiles.dir_path + "/" + transformer) {}

    bool init() {
        vx::ContextConfig context;
        context.diffusion_model_path = diffusion.c_str();
        context.llm_path             = llm.c_str();
        context.vae_path             = vae.c_str();
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        return tiny_z_image_test::init_engine(engine, context);
    }
};

TEST(TinyAnima, FourStepsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_ANIMA_FILES();
    TinyAnima model("tiny-anima.safetensors");
    ASSERT_TRUE(model.init());
    ASSERT_EQ(EngineInternals::runners(model.engine).version, VERSION_ANIMA);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(model.engine).first_stage_model);
    EngineInternals::runners(model.engine).first_stage_model = watched;

    const vx::ImageConfig config = request("a lighthouse at dusk");
    const std::vector<uint8_t> first = generate(model.engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    for (float v : watched->decoded[0].values()) {
        ASSERT_TRUE(std::isfinite(v));
    }

    EXPECT_EQ(generate(model.engine, config), first);
    EXPECT_NE(generate(model.engine, request("a bowl of ripe cherries")), first);

    TinyAnima unrooted("tiny-anima-unrooted.safetensors");
    ASSERT_TRUE(unrooted.init());
    EXPECT_EQ(generate(unrooted.engine, config), first);
}

} // namespace
