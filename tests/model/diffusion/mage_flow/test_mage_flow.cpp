// Mage Flow: the bf16 timestep projection against torch
// (tests/fixtures/mage_flow/generate.py), the centred rotary positions of the
// runner's table, the registry record and what its builder makes, the
// parameter tree at the released sizes, and a small runner (through the
// network override) that evaluates, repeats itself, follows the timestep and
// refuses inputs it cannot take.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/llm_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/model_families.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/mage_flow/mage_flow.h"
#include "model/te/llm_fixture.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace {

// SeededMageFlow hands this prefix to the runner it builds, and RecordAndBuilder expects the
// builder to give its own runner the same one, then looks up parameters under it.
const std::string kPrefix = "model.diffusion_model";

// The arrays are read from disk on the first call and kept for the life of the process. The result
// is a reference, so two calls with one name give iterators into the same vector, which the insert
// of proj.t1000 below relies on.
const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/mage_flow/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Width 256 in two heads of 128 (the rotary table covers a whole head), 128
// latent channels in patches of 1, a 32-wide text condition, two blocks.
QwenImage::QwenImageConfig small_config() {
    // Starts from mage_flow_config(), so fields not set here, such as the head size and the latent
    // channels, keep that configuration's values. Two heads of 128 must still add up to the 256 of
    // the comment above.
    QwenImage::QwenImageConfig c = MageFlow::mage_flow_config();
    c.num_layers            = 2;
    c.num_attention_heads   = 2;
    c.joint_attention_dim   = 32;
    return c;
}

// A runner of small_config() whose weights hold fan-in values of their names.
struct SeededMageFlow : vx_test::FanInRunner<MageFlow::MageFlowRunner> {
    // The runner's constructor takes no configuration, so the small one reaches it through the
    // scoped override. That object has to be alive while make_unique runs; it ends when the lambda
    // returns, after the runner is built.
    SeededMageFlow()
        : FanInRunner(vx_test::made_by, [&](const auto& manager) {
              vx_test::ScopedNetworkOverride widths("mage_flow", {small_config(), ""});
              // The tensor map is empty, so no size can come from stored weights.
              return std::make_unique<MageFlow::MageFlowRunner>(vx_test::helper_backend(), TensorStorageMap{}, kPrefix,
                                                                manager);
          }) {}
};

// The values depend on the name and the number of elements, so repeating a call gives the same
// tensor. A shape of {3, 5, 128, 1} asks for 1920 values between -1 and 1.
vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

TEST(MageFlowTimestep, ProjectionIsBitExactWithTorchBf16) {
    MageFlow::MageFlowTimestepProjEmbeddings embed(256);
    const auto& freq = embed.frequencies();
    // Both sides are compared as whole float vectors without a tolerance, so one differing
    // frequency or a different count fails.
    EXPECT_EQ(std::vector<float>(freq.begin(), freq.end()), ref("freqs"));

    struct Case {
        float       t;
        const char* ref;
    };
    // 333.3 / 1000 is not a bf16 value: the quotient is rounded before use.
    for (const Case& k : {Case{0.0f, "proj.t0"}, Case{1000.0f, "proj.t1000"}, Case{437.5f, "proj.t437_5"},
                          Case{333.3f, "proj.t333_3"}}) {
        SCOPED_TRACE(k.ref);
        // One embedder serves all the cases, so each prepare has to replace the projection of the
        // one before; the comparison of the full vector would show leftovers.
        embed.prepare({k.t});
        EXPECT_EQ(embed.projection(), ref(k.ref));
    }
    // Timestep 0: cosines 1, sines 0.
    embed.prepare({0.0f});
    // At timestep 0 the angle is 0 whatever the frequency, so this pins the layout alone: cosines
    // in 0 to 127, sines in 128 to 255. ASSERT stops at the first wrong element instead of
    // reporting up to 256.
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(embed.projection()[i], 1.0f);
        ASSERT_EQ(embed.projection()[128 + i], 0.0f);
    }
    // Several timesteps: one block of 256 each, in order.
    embed.prepare({437.5f, 1000.0f});
    // The expected vector has 512 values, 0 to 255 for 437.5 and 256 to 511 for 1000.
    std::vector<float> both = ref("proj.t437_5");
    both.insert(both.end(), ref("proj.t1000").begin(), ref("proj.t1000").end());
    EXPECT_EQ(embed.projection(), both);
}

TEST(MageFlowRunner, RotaryTableCentresEveryGridAndKeepsTextAtTheOrigin) {
    SeededMageFlow flow;
    MageFlow::MageFlowRunner& runner = *flow.runner;
    // A 4-wide, 5-high latent after 2 text tokens, then a 3 x 2 reference.
    const vx::Tensor<float> table = runner.rope_table(4, 5, 1, 2, {{3, 2}});
    // 64 rotation pairs cover a head of 128. The 28 positions are 2 text tokens, 5 x 4 = 20 latent
    // tokens and 2 x 3 = 6 reference tokens, in that order.
    ASSERT_EQ(table.shape(), (vx::TensorShape{2, 2, 64, 2 + 20 + 6}));

    // The two text tokens come first, with all three coordinates at 0.
    std::vector<std::vector<float>> ids(2, std::vector<float>(3, 0.0f));
    // Rows are the outer loop and columns the inner one, which matches the token order of a
    // flattened latent. An odd extent puts the extra position on the negative side: 5 rows give -3
    // to 1, while 4 columns give the even split -2 to 1.
    for (float r = -3; r <= 1; ++r) { // h = 5: -3 ... 1
        for (float c = -2; c <= 1; ++c) { // w = 4: -2 ... 1
            ids.push_back({0.0f, r, c});
        }
    }
    // The reference is centred on its own extents, not on those of the latent. Its first
    // coordinate is 1 instead of 0, which keeps its tokens apart from latent tokens at the same
    // row and column.
    for (float r = -1; r <= 0; ++r) { // h = 2
        for (float c = -2; c <= 0; ++c) { // w = 3: -2 ... 0
            ids.push_back({1.0f, r, c});
        }
    }
    // The axis sizes 16, 56 and 56 add up to the head size of 128, and they follow the order of
    // the ids: index, row, column.
    const std::vector<float> want = Rope::embed_nd(ids, 1, 10000.0f, {16, 56, 56}, Rope::EmbedNDLayout::RotationMatrix);
    EXPECT_EQ(table.values(), want);
}

TEST(MageFlowFamily, RecordAndBuilder) {
    const ModelDefinition* record = find_model_definition(VERSION_MAGE_FLOW);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "Mage Flow");
    EXPECT_TRUE(record->traits.is_dit);
    EXPECT_FALSE(record->traits.is_video);
    EXPECT_FALSE(record->traits.is_inpaint);
    EXPECT_FALSE(record->traits.is_unet_edit);
    EXPECT_FALSE(record->traits.is_control);
    // Comparing the function's address ties the record to this very builder, without running it.
    EXPECT_EQ(record->build_autoencoder, &build_mage_autoencoder);
    EXPECT_FALSE(record->traits.video_tiny_autoencoder);
    EXPECT_FALSE(record->traits.pixel_space());
    EXPECT_EQ(record->default_prediction, VX_PRED_SD3_FLOW);
    EXPECT_EQ(record->default_flow_shift, 6.0f);
    EXPECT_EQ(record->default_sample_method, VX_SAMPLE_METHOD_EULER);
    EXPECT_EQ(record->default_scheduler, VX_SCHEDULER_DISCRETE);
    EXPECT_EQ(record->denoising.probe_prediction, nullptr);
    EXPECT_EQ(record->diffusion_model_down_factor, 1);
    EXPECT_EQ(record->latent_channels, 128);
    EXPECT_EQ(record->image_channels, 3);
    EXPECT_STREQ(record->default_ref_image_preset, "mage_flow");
    EXPECT_EQ(record->build, &build_mage_flow);
    EXPECT_EQ(record->configure_vae, nullptr);
    EXPECT_EQ(record->detect_prediction, nullptr);
    EXPECT_EQ(record->detect_flow_shift, nullptr);

    // The builder: the LLM conditioner and the runner at the released sizes,
    // whatever the file's transformer holds.
    vx_test::BuilderContext b(VERSION_MAGE_FLOW);
    // The catalogue holds language model entries alone, so the transformer sizes checked below
    // can't have been read from it.
    b.tensors = vx_test::llm_catalogue(vx_test::tiny_qwen3(32, 1, 48, 151936), "text_encoders.llm");
    vx::model_builders::CoreRunners runners;
    ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners));
    EXPECT_NE(std::dynamic_pointer_cast<LLMEmbedder>(runners.conditioner), nullptr);
    // The cast gives null if the builder made another kind of runner, and the ASSERT then ends the
    // test before the pointer is used.
    auto runner = std::dynamic_pointer_cast<MageFlow::MageFlowRunner>(runners.diffusion_model);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->get_desc(), "mage_flow");
    EXPECT_EQ(runner->prefix, kPrefix);
    EXPECT_EQ(runner->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));

    std::map<std::string, ggml_tensor*> params;
    runner->get_param_tensors(params, runner->prefix);
    // Returns the first two extents of a parameter, or an empty vector if the name is absent. ggml
    // puts the input width first, so a linear weight reads {in, out}, and a vector such as a bias
    // shows a second extent of 1.
    auto shape = [&](const std::string& name) {
        auto it = params.find(kPrefix + "." + name);
        return it == params.end() ? std::vector<int64_t>{} : std::vector<int64_t>(it->second->ne, it->second->ne + 2);
    };
    EXPECT_EQ(shape("img_in.weight"), (std::vector<int64_t>{128, 3072}));
    EXPECT_EQ(shape("txt_norm.weight"), (std::vector<int64_t>{2560, 1}));
    EXPECT_EQ(shape("txt_in.weight"), (std::vector<int64_t>{2560, 3072}));
    EXPECT_EQ(shape("proj_out.weight"), (std::vector<int64_t>{3072, 128}));
    EXPECT_EQ(shape("time_text_embed.timestep_embedder.linear_1.weight"), (std::vector<int64_t>{256, 3072}));
    EXPECT_EQ(shape("time_text_embed.timestep_embedder.linear_2.weight"), (std::vector<int64_t>{3072, 3072}));
    EXPECT_EQ(shape("time_text_embed.timestep_embedder.linear_2.bias"), (std::vector<int64_t>{3072, 1}));
    // Blocks count from 0, so having 11 and lacking 12 means the released network has twelve.
    EXPECT_FALSE(shape("transformer_blocks.11.img_mod.1.weight").empty());
    EXPECT_TRUE(shape("transformer_blocks.12.img_mod.1.weight").empty());
    // find returning 0 means the name starts with the prefix. Any parameter of time_text_embed
    // outside timestep_embedder fails here and is printed by name.
    for (const auto& [name, t] : params) {
        if (name.find(kPrefix + ".time_text_embed.") == 0) {
            EXPECT_EQ(name.find(kPrefix + ".time_text_embed.timestep_embedder."), 0u) << name;
        }
    }
}

TEST(MageFlowRunner, EvaluatesRepeatsItselfAndFollowsTheTimestep) {
    SeededMageFlow flow;
    MageFlow::MageFlowRunner& runner = *flow.runner;
    const vx::Tensor<float> x       = input("mage_flow.x", {3, 5, 128, 1});
    const vx::Tensor<float> context = input("mage_flow.context", {32, 4, 1});
    const vx::Tensor<float> ref     = input("mage_flow.ref", {2, 2, 128, 1});
    const vx::Tensor<float> t({1}, {437.5f});

    const vx::Tensor<float> out = runner.compute(vx_test::kComputeThreads, x, t, context, {});
    ASSERT_EQ(out.shape(), x.shape());
    // The inequality checks below would pass for a NaN output too, since NaN differs from
    // everything, so finite values have to be established first.
    for (float v : out.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    // The second run uses the same runner and must agree exactly, so no state of the first
    // evaluation may leak into it.
    EXPECT_EQ(runner.compute(vx_test::kComputeThreads, x, t, context, {}).values(), out.values());
    EXPECT_NE(runner.compute(vx_test::kComputeThreads, x, vx::Tensor<float>({1}, {1000.0f}), context, {}).values(),
              out.values());
    // A reference latent joins the sequence but not the output.
    const vx::Tensor<float> with_ref = runner.compute(vx_test::kComputeThreads, x, t, context, {ref});
    ASSERT_EQ(with_ref.shape(), x.shape());
    EXPECT_NE(with_ref.values(), out.values());
}

TEST(MageFlowRunner, RefusedInputsGiveAnEmptyResult) {
    SeededMageFlow flow;
    const vx::Tensor<float> x       = input("mage_flow.x", {3, 5, 128, 1});
    const vx::Tensor<float> context = input("mage_flow.context", {32, 4, 1});
    const vx::Tensor<float> t({1}, {500.0f});
    // Each case replaces one input of an otherwise valid call, so the refusal can be put down to
    // that input.
    struct Case {
        const char*       what;
        vx::Tensor<float> x, t, context;
        std::vector<vx::Tensor<float>> refs;
        const char*       message;
    };
    const Case cases[] = {
        {"16 latent channels", input("a", {3, 5, 16, 1}), t, context, {}, "expects a latent [W, H, 128, 1]"},
        {"a batch of two", input("b", {3, 5, 128, 2}), t, context, {}, "expects one latent, got a batch of 2"},
        {"two timesteps", x, vx::Tensor<float>({2}, {1.0f, 2.0f}), context, {}, "expects one timestep, got 2"},
        {"no text", x, t, vx::Tensor<float>(), {}, "!context_tensor.empty()"},
        {"a text condition of another width", x, t, input("c", {16, 4, 1}), {}, "expects a text condition [32, L, 1]"},
        {"a reference of 4 channels", x, t, context, {input("d", {2, 2, 4, 1})}, "expects reference latents"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new capture for each case keeps the message counts apart.
        vx_test::LogCapture log;
        // All six cases go through one runner, so a refusal must return normally and leave the
        // runner able to judge the next call.
        EXPECT_TRUE(flow.runner->compute(1, k.x, k.t, k.context, k.refs).empty());
        EXPECT_EQ(log.count(k.message), 1u);
    }
}

} // namespace
