// Text-to-image on the tiny SenseNova U1.5 set of scripts/make_tiny_models.py
// (one file: the unified model, whose tokenizer is built in): the sampler
// works on the 64 x 64 image itself through the identity autoencoder, each of
// the two prompts (the query and the short unconditional one) runs through
// the prompt graph once for all steps, and the image is the same on a rerun
// and differs for another prompt.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conditioning/sensenova_u1/sensenova_u1_conditioner.h"
#include "model/diffusion/sensenova_u1/sensenova_u1.h"
#include "pipeline/fake_vae.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kSensenovaU1Files = tiny_z_image_test::add_set("tiny-sensenova-u1", "sensenova-u1");

#define REQUIRE_SENSENOVA_U1_FILES()                                                                   \
    if (kSensenovaU1Files.dir_path.empty()) {                                                          \
        GTEST_SKIP() << "the tiny SenseNova U1.5 set could not be written (/usr/bin/python3, numpy)"; \
    }

TEST(TinySenseNovaU1, FourGuidedStepsOnPixelsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_SENSENOVA_U1_FILES();
    const std::string path = kSensenovaU1Files.dir_path + "/tiny-sensenova-u1.safetensors";
    VeltrixGGML engine;
    vx::ContextConfig context;
    context.model_path           = path.c_str();
    context.n_threads            = vx_test::kComputeThreads;
    context.rng_type             = VX_RNG_CPU;
    ASSERT_TRUE(tiny_z_image_test::init_engine(engine, context));
    ASSERT_EQ(EngineInternals::runners(engine).version, VERSION_SENSENOVA_U1_5);
    auto runner =
        std::dynamic_pointer_cast<SenseNovaU1::SenseNovaU1Runner>(EngineInternals::runners(engine).diffusion_model);
    ASSERT_NE(runner, nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<FakeVAE>(EngineInternals::runners(engine).first_stage_model), nullptr);
    EXPECT_EQ(runner->config.hidden_size, 128);
    EXPECT_EQ(runner->config.num_layers, 2);

    vx::ImageConfig config = request("a lighthouse at dusk");
    config.negative_prompt         = "fog";
    config.sample.guidance.txt_cfg = 4.0f;
    const std::vector<uint8_t> first = generate(engine, config);
    ASSERT_FALSE(first.empty());
    // Conditional and unconditional prompts differ: one prompt graph each.
    EXPECT_EQ(runner->prefix_passes, 2);
    EXPECT_EQ(runner->prefix_keys.size(), 2u);
    // The unconditional prompt is the short query of the negative prompt.
    SenseNovaU1Conditioner conditioner;
    for (const bool unconditional : {false, true}) {
        const std::string text = unconditional ? config.negative_prompt : config.prompt;
        const vx::Tensor<int> ids = conditioner.tokenize_condition(text, unconditional).input_ids;
        EXPECT_EQ(runner->prefix_keys.count(SenseNovaU1::prefix_hash(ids.values().data(), ids.values().size())), 1u)
            << (unconditional ? "unconditional" : "conditional");
    }
    // The pixels are the sampler's own: not one flat colour.
    EXPECT_NE(std::vector<uint8_t>(first.size(), first[0]), first);
    EXPECT_EQ(generate(engine, config), first);
    EXPECT_NE(generate(engine, request("a bowl of ripe cherries")), first);
}

} // namespace
