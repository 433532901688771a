// The LingBot Video runner: the positions of its rotary table, one evaluation
// of a small network detected from its catalogue, the reuse of the table, the
// inputs it refuses, and the family's record and builder.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/llm_conditioner.h"
#include "families/model_families.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/lingbot_video/lingbot_video.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/block_catalogue.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace {

using LingBotVideo::LingBotVideoConfig;
using LingBotVideo::LingBotVideoRunner;

const std::string kRunnerPrefix = "model.diffusion_model";

// Width 256 in 2 heads of 128 (the released rotary width), one dense block,
// a 32-wide text context.
LingBotVideoConfig runner_small_config() {
    LingBotVideoConfig c;
    c.hidden_size       = 256;
    c.heads             = 2;
    c.depth             = 1;
    c.intermediate_size = 64;
    c.text_dim          = 32;
    return c;
}

// F32 entries of every parameter of a network of `c` under kPrefix.
TensorStorageMap runner_catalogue(const LingBotVideoConfig& c) {
    return vx_test::block_catalogue(LingBotVideo::LingBotVideoModel(c), kRunnerPrefix);
}

// A runner detected from catalogue(small_config()) on the helper back-end,
// its weights holding vx_test::fan_in_values of their names.
struct SeededRunner : vx_test::FanInRunner<LingBotVideoRunner> {
    SeededRunner() : FanInRunner(runner_catalogue(runner_small_config()), kRunnerPrefix) {}
};

vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

DiffusionParams params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* context) {
    DiffusionParams p;
    p.x         = x;
    p.timesteps = t;
    p.context   = context;
    return p;
}

// The rotation of table entry (token, frequency): cos, -sin, sin, cos.
std::vector<float> rotation(const vx::Tensor<float>& table, int64_t token, int64_t frequency) {
    const int64_t      r     = table.shape()[2];
    const float*       entry = table.values().data() + (token * r + frequency) * 4;
    return std::vector<float>(entry, entry + 4);
}

TEST(LingBotVideoRunner, VideoTokensFollowTheTextInTime) {
    // 7 text tokens, 3 frames of 2 x 2 patches.
    const std::vector<std::vector<float>> ids = LingBotVideo::lingbot_video_positions(3, 2, 2, 7);
    ASSERT_EQ(ids.size(), 12u + 7u);
    EXPECT_EQ(ids[0], (std::vector<float>{8, 0, 0}));   // first video token
    EXPECT_EQ(ids[1], (std::vector<float>{8, 0, 1}));   // column fastest
    EXPECT_EQ(ids[10], (std::vector<float>{10, 1, 0})); // frame 2, row 1
    EXPECT_EQ(ids[12], (std::vector<float>{1, 0, 0}));  // first text token
    EXPECT_EQ(ids[18], (std::vector<float>{7, 0, 0}));  // last text token

    // The table rotates frequency 0 of each axis by the position itself:
    // frames in the first 16 frequencies, rows in the next 24, columns in the last 24.
    SeededRunner            model;
    const vx::Tensor<float> table = model.runner->rope_table(4, 4, 3, 7);
    ASSERT_EQ(table.shape(), (vx::TensorShape{2, 2, 64, 19}));
    auto near = [](const std::vector<float>& got, double angle) {
        const std::vector<float> want = {float(std::cos(angle)), float(-std::sin(angle)), float(std::sin(angle)),
                                         float(std::cos(angle))};
        return vx_test::near(got, want, 1e-5);
    };
    EXPECT_TRUE(near(rotation(table, 0, 0), 8.0));
    EXPECT_TRUE(near(rotation(table, 10, 0), 10.0));
    EXPECT_TRUE(near(rotation(table, 10, 16), 1.0));
    EXPECT_TRUE(near(rotation(table, 1, 40), 1.0));
    EXPECT_TRUE(near(rotation(table, 18, 0), 7.0));
    EXPECT_TRUE(near(rotation(table, 18, 16), 0.0));
}

TEST(LingBotVideoRunner, EvaluatesOneVideoAndBuildsItsTableOncePerPrompt) {
    SeededRunner            model;
    const vx::Tensor<float> x = input("lingbot.runner.x", {4, 4, 3, 16, 1});
    const vx::Tensor<float> t({1}, {500.0f});
    const vx::Tensor<float> five  = input("lingbot.runner.context", {32, 5, 1});
    const vx::Tensor<float> seven = input("lingbot.runner.context", {32, 7});

    const vx::Tensor<float> a = model.runner->compute(1, params_of(&x, &t, &five));
    ASSERT_EQ(a.shape(), x.shape());
    for (int64_t i = 0; i < a.numel(); i++) {
        ASSERT_TRUE(std::isfinite(a.values()[i])) << i;
    }
    EXPECT_EQ(model.runner->compute(1, params_of(&x, &t, &five)).values(), a.values());
    EXPECT_EQ(model.runner->rope_builds, 1);
    const vx::Tensor<float> b = model.runner->compute(1, params_of(&x, &t, &seven));
    EXPECT_EQ(b.shape(), x.shape()); // only the video tokens come back
    EXPECT_NE(b.values(), a.values());
    EXPECT_EQ(model.runner->rope_builds, 2);
}

TEST(LingBotVideoRunner, RefusedInputsGiveAnEmptyResult) {
    SeededRunner            model;
    const vx::Tensor<float> x = input("lingbot.runner.x", {4, 4, 3, 16, 1});
    const vx::Tensor<float> t({1}, {500.0f});
    const vx::Tensor<float> context = input("lingbot.runner.context", {32, 5, 1});
    const vx::Tensor<float> empty;
    const vx::Tensor<float> rank4  = input("lingbot.runner.x", {4, 4, 3, 16});
    const vx::Tensor<float> batch  = input("lingbot.runner.x", {4, 4, 3, 16, 2});
    const vx::Tensor<float> odd_w  = input("lingbot.runner.x", {5, 4, 3, 16, 1});
    const vx::Tensor<float> odd_h  = input("lingbot.runner.x", {4, 3, 3, 16, 1});
    const vx::Tensor<float> chans  = input("lingbot.runner.x", {4, 4, 3, 8, 1});
    const vx::Tensor<float> narrow = input("lingbot.runner.context", {16, 5, 1});
    const vx::Tensor<float> two_t({2}, {500.0f, 400.0f});
    struct Case {
        const char*     what;
        DiffusionParams params;
        const char*     message;
    };
    const Case cases[] = {
        {"a rank-4 latent", params_of(&rank4, &t, &context), "x_tensor.dim() == 5"},
        {"two videos", params_of(&batch, &t, &context), "x->ne[3] == config.in_channels"},
        {"other latent channels", params_of(&chans, &t, &context), "x->ne[3] == config.in_channels"},
        {"an odd width", params_of(&odd_w, &t, &context), "x->ne[0] % config.patch_w == 0"},
        {"an odd height", params_of(&odd_h, &t, &context), "x->ne[1] % config.patch_h == 0"},
        {"no context", params_of(&x, &t, nullptr), "!context_tensor.empty()"},
        {"an empty context", params_of(&x, &t, &empty), "!context_tensor.empty()"},
        {"a context of another width", params_of(&x, &t, &narrow), "expects a context [32, L, 1]"},
        {"two timesteps", params_of(&x, &two_t, &context), "timestep"},
        {"no latent", params_of(nullptr, &t, &context), "diffusion_params.x != nullptr"},
        {"no timestep", params_of(&x, nullptr, &context), "diffusion_params.timesteps != nullptr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(1, c.params).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    EXPECT_EQ(model.runner->rope_builds, 0); // no graph was built
    EXPECT_EQ(model.runner->latent_error({4, 4, 3, 16, 1}), "");
}

TEST(LingBotVideoFamily, RecordAndBuilder) {
    const ModelDefinition* d = find_model_definition(VERSION_LINGBOT_VIDEO);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "LingBot Video");
    EXPECT_TRUE(d->traits.is_dit);
    EXPECT_TRUE(d->traits.is_video);
    EXPECT_FALSE(d->traits.is_inpaint || d->traits.is_unet_edit || d->traits.pixel_space());
    EXPECT_EQ(d->build_autoencoder, &build_wan_autoencoder);
    EXPECT_TRUE(d->traits.video_tiny_autoencoder);
    EXPECT_EQ(d->default_prediction, VX_PRED_SD3_FLOW);
    EXPECT_EQ(d->default_flow_shift, 3.0f);
    EXPECT_EQ(d->default_sample_method, VX_SAMPLE_METHOD_EULER);
    EXPECT_EQ(d->default_scheduler, VX_SCHEDULER_DISCRETE);
    EXPECT_EQ(d->diffusion_model_down_factor, 2);
    EXPECT_EQ(d->latent_channels, 16);
    EXPECT_EQ(d->image_channels, 3);
    EXPECT_EQ(d->build, &build_lingbot_video);

    // The conditioner's vision tower follows the vision tensors of the file,
    // asked for only when they are there.
    const std::string no_tower = "no vision weights detected, vision disabled";
    for (bool vision : {false, true}) {
        SCOPED_TRACE(vision ? "with vision tensors" : "without vision tensors");
        vx_test::BuilderContext b(VERSION_LINGBOT_VIDEO);
        b.tensors = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLM::LLMArch::QWEN3_VL, 64, 1, 151936), vision);
        for (const auto& [name, storage] : runner_catalogue(runner_small_config())) {
            b.tensors[name] = storage;
        }
        vx_test::LogCapture             log;
        vx::model_builders::CoreRunners runners;
        ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners));
        EXPECT_EQ(log.count(no_tower), 0u);
        auto llm = std::dynamic_pointer_cast<LLMEmbedder>(runners.conditioner);
        ASSERT_NE(llm, nullptr);
        EXPECT_EQ(llm->llm_->enable_vision, vision);
        EXPECT_EQ(llm->llm_->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_TE));
        auto runner = std::dynamic_pointer_cast<LingBotVideoRunner>(runners.diffusion_model);
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->get_desc(), "lingbot_video");
        EXPECT_EQ(runner->prefix, "model.diffusion_model");
        EXPECT_EQ(runner->config.hidden_size, 256);
        EXPECT_EQ(runner->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
    }
}

} // namespace
