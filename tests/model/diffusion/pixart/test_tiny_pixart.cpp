// Text-to-image on the tiny PixArt checkpoint of scripts/make_tiny_models.py
// (transformer and autoencoder in one file, no T5 encoder: the T5 tokenizer's
// description is not part of every build), through a context initialised
// from the file: the version is detected, the family's runners are built with
// the model arguments, and with a caption conditioner of the test's own (the
// T5 conditioner's shapes: hidden states and the additive mask) a short
// generation decodes an image that is the same on a rerun, follows the
// caption and ignores masked caption tokens.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/conditioner.h"
#include "core/records/result_records.h"
#include "model/diffusion/pixart/pixart.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/image_pipeline/image_pipeline_fixture.h"
#include "support/engine_init.h"
#include "support/fixture_values.h"
#include "support/tiny_models.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

// The checkpoint, written once per test program into a temporary folder.
class TinyPixArtFile : public vx_test::TinyModelFiles {
public:
    inline static std::string path;

    TinyPixArtFile() : TinyModelFiles("tiny_pixart") {}

    void SetUp() override {
        if (write("--pixart-t5-blocks 0 --vae-channels 128 pixart")) {
            path = dir() + "/tiny-pixart.safetensors";
        }
    }
};

const auto* const kFile = ::testing::AddGlobalTestEnvironment(new TinyPixArtFile);

#define REQUIRE_FILE()                                                                                  \
    if (TinyPixArtFile::path.empty()) {                                                                 \
        GTEST_SKIP() << "the tiny checkpoint could not be written (" << TinyPixArtFile::kPython << ")"; \
    }

// Captions as the T5 conditioner gives them, 32 wide: 8 tokens whose values
// follow the prompt text, and the additive mask keeping the first 5. With
// `vary_masked` the masked tokens also follow the call count.
class CaptionConditioner : public Conditioner {
public:
    bool vary_masked = false;
    int calls        = 0;

    VXCondition get_learned_condition(int, const ConditionerParams& params) override {
        calls++;
        VXCondition condition;
        condition.c_context = vx::Tensor<float>({32, 8, 1}, vx_test::fixture_values(params.text, 32 * 8, -1.0, 1.0));
        if (vary_masked) {
            for (int64_t i = 5 * 32; i < 8 * 32; i++) {
                condition.c_context.values()[i] += static_cast<float>(calls);
            }
        }
        const float inf    = std::numeric_limits<float>::infinity();
        condition.c_global = vx::Tensor<float>({8}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -inf, -inf, -inf});
        return condition;
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    void set_flash_attention_enabled(bool) override {}
};

struct Context {
    VeltrixGGML engine;
    std::shared_ptr<CaptionConditioner> captions = std::make_shared<CaptionConditioner>();
    bool ok = false;
    explicit Context(const char* model_args = nullptr) {
        vx::ContextConfig config;
        config.model_path = TinyPixArtFile::path.c_str();
        config.model_args = model_args;
        config.n_threads  = 1;
        config.rng_type   = VX_RNG_CPU;
        ok = vx_test::init_engine(engine, config);
        EngineInternals::runners(engine).cond_stage_model = captions;
    }
};

using Outcome = image_pipeline_test::Outcome;

vx::ImageConfig request(const char* prompt) {
    vx::ImageConfig config;
    config.prompt          = prompt;
    config.negative_prompt = "blurry";
    config.width           = 64;
    config.height          = 48;
    config.batch_count     = 1;
    config.seed            = 7;
    config.sample.steps    = 3;
    config.sample.method   = VX_SAMPLE_METHOD_EULER;
    return config;
}

void generate(VeltrixGGML& engine, const vx::ImageConfig& config, Outcome* out) {
    out->ok =
        vx::pipeline::generate_image(vx::test::generation(&engine), &config, &out->images, &out->count, &out->infos);
}

TEST(TinyPixArt, GeneratesTheSameImageOnARerunFollowingTheUnmaskedCaption) {
    REQUIRE_FILE();
    Context context;
    ASSERT_TRUE(context.ok);
    EXPECT_EQ(EngineInternals::runners(context.engine).version, VERSION_PIXART);
    auto* runner = dynamic_cast<PixArt::PixArtRunner*>(EngineInternals::runners(context.engine).diffusion_model.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->config.depth, 2);
    EXPECT_EQ(runner->config.caption_channels, 32);
    auto* vae = dynamic_cast<AutoEncoderKL*>(EngineInternals::runners(context.engine).first_stage_model.get());
    ASSERT_NE(vae, nullptr);
    EXPECT_EQ(vae->scale_factor, 0.13025f);

    Outcome first;
    generate(context.engine, request("a red cube on a table"), &first);
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.count, 1);
    EXPECT_EQ(first.images[0].width, 64u);
    EXPECT_EQ(first.images[0].height, 48u);
    EXPECT_EQ(first.images[0].channels, 3u);
    EXPECT_GE(context.captions->calls, 2); // the prompt and the negative prompt

    // The masked tokens change on every call and leave the image alone.
    context.captions->vary_masked = true;
    Outcome again;
    generate(context.engine, request("a red cube on a table"), &again);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.bytes(0), first.bytes(0));

    Outcome other;
    generate(context.engine, request("green hills under snow"), &other);
    ASSERT_TRUE(other.ok);
    EXPECT_NE(other.bytes(0), first.bytes(0));
}

TEST(TinyPixArt, ModelArgumentsReachTheRunnerAndTheAutoencoder) {
    REQUIRE_FILE();
    Context context("pixart_pos_embed_base_size=16,pixart_vae_scale_factor=0.25");
    ASSERT_TRUE(context.ok);
    auto* runner = dynamic_cast<PixArt::PixArtRunner*>(EngineInternals::runners(context.engine).diffusion_model.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->config.pos_embed_base_size, 16);
    auto* vae = dynamic_cast<AutoEncoderKL*>(EngineInternals::runners(context.engine).first_stage_model.get());
    ASSERT_NE(vae, nullptr);
    EXPECT_EQ(vae->scale_factor, 0.25f);
}

} // namespace
