// Text-to-image on the tiny MiniT2I set of scripts/make_tiny_models.py (the
// pixel-space transformer, a T5 encoder and its small unigram tokenizer, the
// tokenizer given through the test-only network override): every MiniT2I
// image is 512 x 512, sampled on the pixels themselves through the identity
// autoencoder with an empty negative prompt; the image is the same on a rerun
// and differs for another prompt.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/minit2i/minit2i.h"
#include "pipeline/fake_vae.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

const tiny_z_image_test::TinySetFiles& kMinit2iFiles = tiny_z_image_test::add_set("tiny-minit2i", "minit2i");

#define REQUIRE_MINIT2I_FILES()                                                                  \
    if (kMinit2iFiles.dir_path.empty()) {                                                        \
        GTEST_SKIP() << "the tiny MiniT2I set could not be written (/usr/bin/python3, numpy)"; \
    }

struct TinyMiniT2I {
    vx_test::ScopedNetworkOverride tokenizer{
        "MiniT2I", vx::NetworkOverride{{}, vx_test::read_file(kMinit2iFiles.dir_path + "/tiny-t5-tokenizer.json")}};
    std::string diffusion = kMinit2iFiles.dir_path + "/tiny-minit2i.safetensors";
    std::string t5        = kMinit2iFiles.dir_path + "/tiny-t5.safetensors";
    VeltrixGGML engine;

    bool init() {
        vx::ContextConfig context;
        context.diffusion_model_path = diffusion.c_str();
        context.t5xxl_path           = t5.c_str();
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        return tiny_z_image_test::init_engine(engine, context);
    }
};

std::vector<uint8_t> generate(VeltrixGGML& engine, const char* prompt) {
    vx::ImageConfig config = tiny_z_image_test::request(prompt); // 64 x 64 asked, empty negative prompt
    config.sample.steps    = 2;
    EXPECT_EQ(std::string(config.negative_prompt), "");
    image_pipeline_test::Outcome out;
    out.ok = vx::pipeline::generate_image(vx::test::generation(&engine), &config, &out.images, &out.count, &out.infos);
    if (!out.ok || out.count != 1) {
        ADD_FAILURE() << "generation failed";
        return {};
    }
    EXPECT_EQ(out.images[0].width, 512u);
    EXPECT_EQ(out.images[0].height, 512u);
    EXPECT_EQ(out.images[0].channels, 3u);
    return out.bytes(0);
}

TEST(TinyMiniT2I, TwoStepsOnPixelsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_MINIT2I_FILES();
    TinyMiniT2I model;
    ASSERT_TRUE(model.init());
    ASSERT_EQ(EngineInternals::runners(model.engine).version, VERSION_MINIT2I);
    auto runner =
        std::dynamic_pointer_cast<MiniT2I::MiniT2IRunner>(EngineInternals::runners(model.engine).diffusion_model);
    ASSERT_NE(runner, nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<FakeVAE>(EngineInternals::runners(model.engine).first_stage_model), nullptr);
    EXPECT_EQ(runner->config.hidden_size, 64);
    EXPECT_EQ(runner->config.context_dim, 32);

    const std::vector<uint8_t> first = generate(model.engine, "a lighthouse at dusk");
    ASSERT_FALSE(first.empty());
    // The pixels are the sampler's own: not one flat colour.
    EXPECT_NE(std::vector<uint8_t>(first.size(), first[0]), first);
    EXPECT_EQ(generate(model.engine, "a lighthouse at dusk"), first);
    EXPECT_NE(generate(model.engine, "a bowl of ripe cherries"), first);
}

} // namespace
