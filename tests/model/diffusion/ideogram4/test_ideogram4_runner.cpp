// The Ideogram 4 runner and its registration: the layer count detected from a
// catalogue, the unconditional transformer's parameters, the position ids of
// text and image tokens, which transformer answers an evaluation, inputs
// refused with an empty result, and what the record's builder makes.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/llm_conditioner.h"
#include "families/model_families.h"
#include "model/diffusion/ideogram4/ideogram4_fixture.h"
#include "model/te/llm_fixture.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/compute_threads.h"

namespace {

using ideogram4_test::catalogue;
using ideogram4_test::input;
using ideogram4_test::kPrefix;
using ideogram4_test::SeededRunner;
using ideogram4_test::small_config;
using ideogram4_test::SmallWidths;

// Entry names decide how many layers a runner gets and whether it has an unconditional
// transformer; the inputs of each evaluation then decide which transformer runs. Two forms of
// compute work together in the tests: the one with a final flag selects the transformer directly
// and supplies expected outputs, and the one taking DiffusionParams makes the choice itself and is
// held against them. Refusals are read from the captured log together with an empty result. A
// SmallWidths object must be alive while a small runner is constructed, because its widths come
// from the override and not from the entries.
TensorStorageMap names(const std::vector<std::string>& list) {
    TensorStorageMap out;
    const int64_t ne[1] = {4};
    for (const std::string& name : list) {
        out[name] = TensorStorage(name, GGML_TYPE_F32, ne, 1, 0);
    }
    return out;
}

TEST(Ideogram4Config, TheHighestLayerIndexUnderThePrefixGivesTheLayerCount) {
    struct Case {
        std::vector<std::string> names;
        int64_t layers;
        size_t log_lines;
    };
    const std::string p = kPrefix + ".";
    // The count is the highest index plus one, not the number of layers named: 0, 47 and 3 give
    // 48. If no layer name qualifies, the default of 34 stays and no line is logged.
    const Case cases[] = {
        {{p + "input_proj.weight", p + "final_layer.linear.weight"}, 34, 0},
        {{p + "layers.0.ffn_norm1.weight", p + "layers.47.ffn_norm1.weight", p + "layers.3.o.weight"}, 48, 1},
        // the unconditional copy and a name without a further part do not count
        {{p + "layers.1.o.weight", p + "uncond.layers.60.o.weight", p + "layers.70"}, 2, 1},
        {{"layers.5.o.weight", p + "uncond.layers.9.o.weight"}, 34, 0}, // outside the prefix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layers);
        // A new capture for each case keeps the lines of earlier cases out of the count.
        vx_test::LogCapture log;
        const Ideogram4::Ideogram4Config config = Ideogram4::Ideogram4Config::detect_from_weights(names(c.names), kPrefix);
        EXPECT_EQ(config.num_layers, c.layers);
        // The entries made by names have the shape {4}, yet the width stays 4608: detection
        // changes the layer count and leaves the width alone.
        EXPECT_EQ(config.emb_dim, 4608);
        EXPECT_EQ(log.count("ideogram4: num_layers = "), c.log_lines);
    }
}

TEST(Ideogram4Runner, UnconditionalWeightsRegisterUnderTheirPrefixWithTheMainLayerCount) {
    SmallWidths widths;
    TensorStorageMap entries = catalogue(small_config(2), true);
    // The source is a three-layer main network, of which only layer 2 is kept and moved under the
    // unconditional prefix. The checkpoint then holds two main layers and three unconditional
    // ones.
    for (const auto& [name, storage] : catalogue(small_config(3), false)) { // a third unconditional layer
        if (name.rfind(kPrefix + ".layers.2.", 0) == 0) {
            // The part cut off at kPrefix.size() still starts with its dot, so ".layers.2.x"
            // becomes kPrefix + ".uncond.layers.2.x".
            const std::string moved = kPrefix + ".uncond" + name.substr(kPrefix.size());
            entries[moved]          = storage;
        }
    }
    vx_test::LogCapture log;
    Ideogram4::Ideogram4Runner runner(vx_test::helper_backend(), entries, kPrefix, nullptr);
    EXPECT_TRUE(runner.has_uncond);
    EXPECT_EQ(runner.config.num_layers, 2);
    EXPECT_EQ(log.count("using uncond model"), 1u);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    const size_t main_count = catalogue(small_config(2), false).size();
    // Both transformers register two layers, so the total is exactly twice the main network. The
    // third unconditional layer stays in the entries without a parameter to receive it.
    EXPECT_EQ(params.size(), 2 * main_count);
    size_t uncond = 0;
    for (const auto& [name, t] : params) {
        // Each registered name must exist among the entries, otherwise that parameter would have
        // nothing to be loaded from.
        ASSERT_NE(entries.find(name), entries.end()) << name;
        uncond += name.rfind(kPrefix + ".uncond.", 0) == 0;
    }
    EXPECT_EQ(uncond, main_count);
    EXPECT_EQ(params.count(kPrefix + ".uncond.layers.1.attention.qkv.weight"), 1u);
    EXPECT_EQ(params.count(kPrefix + ".uncond.layers.2.attention.qkv.weight"), 0u);

    Ideogram4::Ideogram4Runner plain(vx_test::helper_backend(), catalogue(small_config(2), false), kPrefix, nullptr);
    EXPECT_FALSE(plain.has_uncond);
    // The map is reused, so it is emptied first; leftover names from the first runner would
    // falsify the count.
    params.clear();
    plain.get_param_tensors(params, kPrefix);
    EXPECT_EQ(params.size(), main_count);
}

// Text token i has i on all three axes. An image token has 65536 on the first axis, 65536 plus its
// row on the second and 65536 plus its column on the third, with the column running fastest: row
// 1, column 2 gives {65536, 65537, 65538}.
TEST(Ideogram4Runner, TextTokensThenImageTokensFarOnEveryAxis) {
    const Rope::Embedding e = Ideogram4::rope_ids(3, 2, 3);
    const std::vector<std::vector<float>> want = {
        {0, 0, 0},         {1, 1, 1},         {2, 2, 2},         // text
        {65536, 65536, 65536}, {65536, 65536, 65537}, {65536, 65536, 65538}, // row 0
        {65536, 65537, 65536}, {65536, 65537, 65537}, {65536, 65537, 65538}, // row 1
    };
    EXPECT_EQ(e.ids, want);
    ASSERT_EQ(e.positions.regions.size(), 1u);
    // The region describes the image tokens alone: it begins after the 3 text tokens and holds 2 x
    // 3 = 6 positions.
    EXPECT_EQ(e.positions.regions[0].begin, 3u);
    EXPECT_EQ(e.positions.regions[0].count, 6u);
    EXPECT_EQ(e.positions.regions[0].height, 2.0f);
    EXPECT_EQ(e.positions.regions[0].width, 3.0f);
    // Without text the image still starts at 65536, so its offset does not depend on the text
    // length.
    EXPECT_EQ(Ideogram4::rope_ids(1, 1, 0).ids, (std::vector<std::vector<float>>{{65536, 65536, 65536}}));
}

TEST(Ideogram4Runner, TheUnconditionalTransformerAnswersTextFreeEvaluationsWithAVector) {
    SeededRunner with(true);
    SeededRunner without(false);
    const int n                     = vx_test::kComputeThreads;
    const vx::Tensor<float> x       = input("ideogram4.x", {3, 2, 128, 1});
    const vx::Tensor<float> context = input("ideogram4.context", {104, 5, 1});
    const vx::Tensor<float> t({1}, {3.5f});
    const vx::Tensor<float> y({1}, {1.0f});
    const vx::Tensor<float> none;
    const vx::Tensor<float> main_text   = with.runner->compute(n, x, t, context, false);
    const vx::Tensor<float> main_plain  = with.runner->compute(n, x, t, none, false);
    const vx::Tensor<float> uncond      = with.runner->compute(n, x, t, none, true);
    ASSERT_FALSE(main_text.empty());
    ASSERT_FALSE(main_plain.empty());
    ASSERT_FALSE(uncond.empty());
    // If both transformers gave the same values, the cases below could not tell which one had
    // answered.
    ASSERT_NE(uncond.values(), main_plain.values());

    // An input can be absent in two ways, as a null pointer or as a pointer to an empty tensor,
    // and both must lead to the same choice.
    struct Case {
        const char* what;
        SeededRunner* model;
        const vx::Tensor<float>* context;
        const vx::Tensor<float>* y;
        const vx::Tensor<float>* expected;
    };
    // The unconditional transformer runs only when there is no text, the vector is not empty and
    // its weights exist. The last case can use the output of the other runner as its expectation
    // because weights follow from names, and the main networks of both runners have the same
    // names.
    const Case cases[] = {
        {"text and vector: main", &with, &context, &y, &main_text},
        {"no text, no vector: main on image tokens", &with, nullptr, nullptr, &main_plain},
        {"no text, vector: unconditional", &with, nullptr, &y, &uncond},
        {"no text, empty vector: main on image tokens", &with, nullptr, &none, &main_plain},
        {"empty text, no vector: main on image tokens", &with, &none, nullptr, &main_plain},
        {"no unconditional weights: main on image tokens", &without, nullptr, &y, &main_plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = c.context;
        p.y         = c.y;
        const vx::Tensor<float> out = c.model->runner->compute(n, p);
        EXPECT_EQ(out.shape(), x.shape());
        // Exact equality holds because the same transformer repeats the same evaluation with equal
        // weights, inputs and thread count.
        EXPECT_EQ(out.values(), c.expected->values());
    }
}

TEST(Ideogram4Runner, InputsTheNetworkCannotTakeGiveAnErrorAndAnEmptyResult) {
    SeededRunner model(true);
    const vx::Tensor<float> x = input("ideogram4.x", {2, 2, 128, 1});
    const vx::Tensor<float> t({1}, {3.5f});
    const vx::Tensor<float> two     = input("ideogram4.x", {2, 2, 128, 2});
    const vx::Tensor<float> narrow  = input("ideogram4.x", {2, 2, 64, 1});
    const vx::Tensor<float> ragged  = input("ideogram4.context", {100, 5, 1});
    // 117 = 13 * 9 divides into 13 layers, so it passes the check that stops 100, which leaves a
    // remainder of 9, and fails only against the expected 13 * 8 = 104.
    const vx::Tensor<float> wide    = input("ideogram4.context", {117, 5, 1});
    const vx::Tensor<float> batched = input("ideogram4.context", {104, 5, 2});
    const vx::Tensor<float> two_t({2}, {3.5f, 3.5f});
    struct Case {
        const vx::Tensor<float>* x;
        const vx::Tensor<float>* t;
        const vx::Tensor<float>* context;
        const char* message;
    };
    // Each case spoils a single input, so the logged message shows which check stopped it.
    const Case cases[] = {
        {nullptr, &t, nullptr, "diffusion_params.x != nullptr"},
        {&x, nullptr, nullptr, "diffusion_params.timesteps != nullptr"},
        {&two, &t, nullptr, "x->ne[3] == 1"},
        {&narrow, &t, nullptr, "expects a latent [W, H, 128, 1]"},
        {&x, &two_t, nullptr, "expects one timestep"},
        {&x, &t, &ragged, "x->ne[0] % LLM_HIDDEN_STATE_LAYERS == 0"},
        {&x, &t, &wide, "expects text features [104, n_text(, 1)]"},
        {&x, &t, &batched, "expects text features [104, n_text(, 1)]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        DiffusionParams p;
        p.x         = c.x;
        p.timesteps = c.t;
        p.context   = c.context;
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(vx_test::kComputeThreads, p).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // latent_error judges a bare shape without running anything, and for a batch of 2 it gives the
    // same condition text that compute logs above.
    EXPECT_EQ(model.runner->latent_error({2, 2, 128}), "");
    EXPECT_EQ(model.runner->latent_error({2, 2, 128, 2}), "x->ne[3] == 1");
}

TEST(Ideogram4Registration, TheRecordBuildsAnLLMConditionerAndTheRunner) {
    const ModelDefinition* record = find_model_definition(VERSION_IDEOGRAM4);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "Ideogram 4");
    EXPECT_EQ(record->build, &build_ideogram4);

    // Declared before the build, so the override is in force when the builder constructs the
    // runner.
    SmallWidths widths;
    vx_test::BuilderContext b(VERSION_IDEOGRAM4);
    b.tensors = vx_test::llm_catalogue(vx_test::tiny_qwen3(32, 36, 48, 151936), "text_encoders.llm");
    // The conditioner's entries are named under text_encoders.llm, so adding both transformers to
    // the same map replaces none of them.
    for (const auto& [name, storage] : catalogue(small_config(3), true)) {
        b.tensors[name] = storage;
    }
    vx::model_builders::CoreRunners runners;
    ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners));
    EXPECT_NE(std::dynamic_pointer_cast<LLMEmbedder>(runners.conditioner), nullptr);
    auto runner = std::dynamic_pointer_cast<Ideogram4::Ideogram4Runner>(runners.diffusion_model);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->get_desc(), "ideogram4");
    EXPECT_EQ(runner->prefix, kPrefix);
    EXPECT_EQ(runner->config.num_layers, 3);
    EXPECT_TRUE(runner->has_uncond);
    EXPECT_EQ(runner->uncond_prefix, kPrefix + ".uncond");
    EXPECT_EQ(runner->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));

    // A layer count no network is built for is refused, not attempted.
    b.tensors[kPrefix + ".layers.99999.o.weight"] = names({"x"}).begin()->second;
    // Capturing starts after the successful build, so the log holds only what the refused one
    // writes. The refusal is a false return, not an exception.
    vx_test::LogCapture log;
    EXPECT_FALSE(vx::model_builders::build_core_runners(b.context, runners));
    EXPECT_EQ(log.count("Ideogram 4: unsupported model: 100000 layers"), 1u);
}

} // namespace
