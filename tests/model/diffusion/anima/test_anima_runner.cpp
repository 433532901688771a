// The Anima runner on a small network (through the test-only override):
// inputs refused with an error and an empty result, reference latents only
// with pass_to_dit, and the cached tables of its graphs; the family's record
// and what its builder makes.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/anima/anima_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/model_families.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/anima/anima.h"
#include "model/te/llm_fixture.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/block_catalogue.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace {

// Exercises one shrunken Anima runner end to end: parameter naming, refusal of bad token ids,
// reference latents entering the image sequence, and the family record with its builder. The suite
// shares a single runner, so its weights and its cached rotary tables persist from one test to the
// next. A scoped network override must be active while a runner is constructed, because the small
// widths come from it while the block count comes from the tensor catalogue. The builder test
// makes its own runner and conditioner under a second override.
const std::string kPrefix = "model.diffusion_model";

// The widths depend on each other: 2 heads of 32 make the hidden size 64, and the three rotary
// axes 12 + 10 + 10 must add up to the head width 32. The layer count is left alone here;
// catalogue() sets it.
Anima::AnimaConfig small_config() {
    Anima::AnimaConfig c;
    c.hidden_size = 64;
    c.num_heads   = 2;
    c.head_dim    = 32;
    c.axes_dim    = {12, 10, 10};
    c.context_dim    = 32; // an adapter 32 wide in 2 heads of 16 over a 24-wide language model
    c.llm_dim        = 24;
    c.adapter_blocks = 1;
    c.adapter_heads  = 2;
    return c;
}

// F32 entries of a two-block network of the small widths.
TensorStorageMap catalogue() {
    // Two layers are set only in this copy, so a runner built under the override can report 2 only
    // by counting the blocks among the tensor names.
    Anima::AnimaConfig c = small_config();
    c.num_layers         = 2;
    return vx_test::block_catalogue(Anima::AnimaNet(c), kPrefix + ".net");
}

// The value count is the product of the extents, for example 8 * 8 * 16 * 1 = 1024 for the shape
// {8, 8, 16, 1}.
vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t n = 1;
    for (int64_t e : shape) {
        n *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, n, -1.0, 1.0));
}

// One runner for the suite, its adapter shrunk too.
class AnimaRunnerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        seeded_ = new vx_test::FanInRunner<Anima::AnimaRunner>(vx_test::made_by, [](const auto& manager) {
            // The override is local to this lambda and ends after the runner has been constructed.
            // The catalogue uses the same small widths, so the network's parameters match its
            // entries.
            vx_test::ScopedNetworkOverride small("anima", {small_config(), ""});
            return std::make_unique<Anima::AnimaRunner>(vx_test::helper_backend(), catalogue(), kPrefix, manager);
        });
        // A borrowed pointer: seeded_ owns the runner, and deleting seeded_ ends both, which is
        // why the teardown also clears runner_.
        runner_ = seeded_->runner.get();
    }
    static void TearDownTestSuite() {
        delete seeded_;
        runner_ = nullptr;
    }

    static vx_test::FanInRunner<Anima::AnimaRunner>* seeded_;
    static Anima::AnimaRunner*                        runner_;
};

vx_test::FanInRunner<Anima::AnimaRunner>* AnimaRunnerTest::seeded_ = nullptr;
Anima::AnimaRunner*                        AnimaRunnerTest::runner_ = nullptr;

// The runner is given the prefix without ".net" and adds that part itself, so the parameter names
// must match those of catalogue().
TEST_F(AnimaRunnerTest, DetectsBlocksAndNamesParametersUnderNet) {
    EXPECT_EQ(runner_->get_desc(), "anima");
    EXPECT_EQ(runner_->config.num_layers, 2);
    EXPECT_EQ(runner_->config.hidden_size, 64);
    std::map<std::string, ggml_tensor*> tensors;
    runner_->get_param_tensors(tensors, kPrefix);
    EXPECT_EQ(tensors.count("model.diffusion_model.net.blocks.1.mlp.layer2.weight"), 1u);
    // An ASSERT, because the next lines dereference the tensor found under this name.
    ASSERT_EQ(tensors.count("model.diffusion_model.net.llm_adapter.embed.weight"), 1u);
    const ggml_tensor* embed = tensors["model.diffusion_model.net.llm_adapter.embed.weight"];
    // The embedding is as wide as the shrunken adapter (32), while its 32128 rows are not reduced
    // by the override. With one adapter block, index 1 must be absent. The cross-attention keys
    // read the language model's width, 24, rather than the adapter's.
    EXPECT_EQ(embed->ne[0], 32);
    EXPECT_EQ(embed->ne[1], 32128);
    EXPECT_EQ(tensors.count("model.diffusion_model.net.llm_adapter.blocks.1.mlp.0.weight"), 0u);
    EXPECT_EQ(tensors["model.diffusion_model.net.llm_adapter.blocks.0.cross_attn.k_proj.weight"]->ne[0], 24);
}

// Valid ids run from 0 to 32127, one per row of the adapter's embedding, so 32128 is the first one
// outside. Ids without a context are refused too. Both cases must return an empty tensor rather
// than abort.
TEST_F(AnimaRunnerTest, RefusesIdsWithoutContextOrOutsideTheTable) {
    const vx::Tensor<float> x = input("anima.r.x", {8, 8, 16, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> context = input("anima.r.context", {24, 5, 1});
    struct Case {
        vx::Tensor<int>   ids;
        vx::Tensor<float> context;
        const char*       says;
    };
    const Case cases[] = {
        {vx::Tensor<int>({3}, {1, 2, 3}), vx::Tensor<float>(), "context"},
        {vx::Tensor<int>({3}, {1, 32128, 3}), context, "32128"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so that the first line examined below belongs to this
        // call and not to the previous one.
        vx_test::LogCapture log;
        const vx::Tensor<float> out = runner_->compute(1, x, t, c.context, c.ids, {}, {});
        EXPECT_TRUE(out.empty()) << c.says;
        ASSERT_FALSE(log.lines().empty()) << c.says;
        EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
        EXPECT_NE(log.lines()[0].text.find(c.says), std::string::npos) << log.lines()[0].text;
    }
}

TEST_F(AnimaRunnerTest, ReferencesEnterOnlyWithPassToDit) {
    const vx::Tensor<float> x = input("anima.r.x", {8, 6, 16, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> context = input("anima.r.context", {24, 5, 1});
    const std::vector<vx::Tensor<float>> refs = {input("anima.r.ref", {6, 4, 16, 1})};
    const vx::Tensor<int>   ids({4}, {7, 0, 99, 5});
    const vx::Tensor<float> weights({4}, {1.0f, 0.0f, 0.5f, 1.0f});
    AnimaExtra extra;
    // The extra and the parameters hold addresses of these local tensors, which therefore have to
    // outlive both compute calls.
    extra.target_input_ids = &ids;
    extra.target_weights   = &weights;
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = &context;
    p.ref_latents = &refs;
    p.extra       = extra;

    // A reference to the cache entry, taken before the first compute; the checks below read
    // through it whatever the latest call left there.
    const auto& image_pe = runner_->pe_cache.entries["anima.image_pe"];
    p.ref_image_params.pass_to_dit = false;
    const vx::Tensor<float> ignored = runner_->compute(1, p);
    ASSERT_EQ(ignored.shape(), x.shape());
    ASSERT_EQ(image_pe.size(), 1u);
    // The 8 x 6 latent in 2 x 2 patches gives 4 * 3 = 12 tokens, and a head of 32 gives 16
    // rotation pairs. The adapter's heads of 16 give 8 pairs, with one query position for each of
    // the 4 ids and one key position for each of the 5 context tokens.
    EXPECT_EQ(image_pe.front().value.shape(), (vx::TensorShape{2, 2, 16, 12}));
    EXPECT_EQ(runner_->pe_cache.entries["anima.adapter_q_pe"].front().value.shape(), (vx::TensorShape{2, 2, 8, 4}));
    EXPECT_EQ(runner_->pe_cache.entries["anima.adapter_k_pe"].front().value.shape(), (vx::TensorShape{2, 2, 8, 5}));
    // The overload taking tensors directly, with no references, must give exactly the same values:
    // a withheld reference leaves no trace in the result.
    EXPECT_EQ(runner_->compute(1, x, t, context, ids, weights, {}).values(), ignored.values());

    p.ref_image_params.pass_to_dit = true;
    const vx::Tensor<float> used = runner_->compute(1, p);
    ASSERT_EQ(used.shape(), x.shape());
    // The 6 x 4 reference adds 3 * 2 = 6 tokens to the 12 of the image, so the table has to be
    // remade for the longer sequence.
    EXPECT_EQ(image_pe.front().value.shape(), (vx::TensorShape{2, 2, 16, 12 + 6}));
    EXPECT_NE(used.values(), ignored.values());
}

// Null hooks in the record mean that this family supplies no function of its own for those steps.
// The rest of the test runs the builder on a joint catalogue of language model and diffusion
// tensors.
TEST(AnimaFamily, RecordAndBuilder) {
    const ModelDefinition* record = find_model_definition(VERSION_ANIMA);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "Anima");
    EXPECT_EQ(record->build, &build_anima);
    EXPECT_STREQ(record->default_ref_image_preset, "cosmos_reference");
    EXPECT_EQ(record->configure_vae, nullptr);
    EXPECT_EQ(record->detect_prediction, nullptr);
    EXPECT_EQ(record->detect_flow_shift, nullptr);

    // The override's T5 description reaches the conditioner (the build has none of its own).
    const std::string t5 = R"({"model": {"type": "Unigram", "unk_id": 2, "vocab": [["<pad>", 0.0], ["</s>", 0.0],)"
                           R"( ["<unk>", 0.0], ["\u2581a", -1.0]]}, "pre_tokenizer": {"type": "Metaspace",)"
                           R"( "replacement": "\u2581", "add_prefix_space": true}})";
    // Stays in scope through build_core_runners, since both the small widths and the T5
    // description are taken from it during the build.
    vx_test::ScopedNetworkOverride small("anima", {small_config(), t5});
    vx_test::BuilderContext b(VERSION_ANIMA);
    b.tensors = vx_test::llm_catalogue(vx_test::tiny_qwen3(32, 1, 48, 151936), "text_encoders.llm");
    // Merged after the assignment above, which replaces the whole map; in the other order the
    // diffusion entries would be lost.
    for (const auto& [name, storage] : catalogue()) {
        b.tensors[name] = storage;
    }
    vx::model_builders::CoreRunners runners;
    vx_test::LogCapture             log;
    ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners))
        << (log.lines().empty() ? "" : log.lines().back().text);
    // The builder returns base pointers; the cast yields null if it made another class, so it is
    // checked before use.
    auto conditioner = std::dynamic_pointer_cast<AnimaConditioner>(runners.conditioner);
    ASSERT_NE(conditioner, nullptr);
    // The prefix space turns "a" into the vocabulary entry at index 3, and the end token at index
    // 1 follows.
    EXPECT_EQ(conditioner->tokenize("a").t5_ids, (std::vector<int>{3, 1}));
    auto runner = std::dynamic_pointer_cast<Anima::AnimaRunner>(runners.diffusion_model);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->prefix, kPrefix);
    EXPECT_EQ(runner->config.num_layers, 2);
    EXPECT_EQ(runner->config.hidden_size, 64);
    EXPECT_EQ(runner->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
}

} // namespace
