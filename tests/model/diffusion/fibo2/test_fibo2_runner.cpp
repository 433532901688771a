// The Fibo 2.0 runner and its registration: the sizes read from catalogues,
// the perceiver's output length, the rotary position ids with reference
// latents and their table against torch, inputs refused before any graph,
// evaluations on the small network with their cached table, and the record
// with what its builder makes (and the model files it refuses).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/fibo2/fibo2_conditioner.h"
#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "families/model_families.h"
#include "model/diffusion/fibo2/fibo2_fixture.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"

namespace {

using fibo2_test::catalogue;
using fibo2_test::kPrefix;
using fibo2_test::SeededFibo2;
using fibo2_test::small_config;
using fibo2_test::tensor;

constexpr int kThreads = vx_test::kComputeThreads;

// Adds the prefix to the stored name itself, so callers pass names without it. The map key has to
// be given the same prefix separately, as is done at each use.
TensorStorage entry(const std::string& name, std::vector<int64_t> ne) {
    return TensorStorage(kPrefix + "." + name, GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
}

TEST(Fibo2Config, DetectionFromTheCatalogue) {
    auto with = [](std::vector<std::pair<std::string, std::vector<int64_t>>> entries) {
        TensorStorageMap m;
        for (auto& [name, ne] : entries) {
            m[kPrefix + "." + name] = entry(name, ne);
        }
        return Fibo2::Fibo2Config::detect_from_weights(m, kPrefix);
    };
    // No name here is one the detection knows, so the result is the default config. The defaults
    // agree among themselves: 3584 / 128 = 28 heads, and the rotary axes 32 + 48 + 48 add up to
    // the head width of 128.
    const Fibo2::Fibo2Config none = with({{"unrelated.weight", {4}}});
    EXPECT_EQ(none.dim, 3584);
    EXPECT_EQ(none.heads(), 28);
    EXPECT_EQ(none.depth, 44);
    EXPECT_EQ(none.noise_refiner_layers, 2);
    EXPECT_EQ(none.perceiver_layers, 2);
    EXPECT_EQ(none.num_latents, 512);
    EXPECT_EQ(none.ffn_hidden_dim, 9536);
    EXPECT_EQ(none.channels, 128);
    EXPECT_EQ(none.text_dim, 7680);
    EXPECT_EQ(none.cross_attention_layers, (std::vector<int32_t>{6, 14, 22, 30, 38}));
    EXPECT_EQ(none.rope_axes(), (std::vector<int>{32, 48, 48}));

    // Blocks out of order, gates on five of them, no refiner tensors.
    std::vector<std::pair<std::string, std::vector<int64_t>>> blocks;
    // The depth follows from the highest index, 43 + 1 = 44, although only eight blocks are listed
    // and 43 comes first.
    for (int i : {43, 0, 17, 6, 22, 38, 14, 30}) {
        blocks.push_back({"layers." + std::to_string(i) + ".ffn_norm1.weight", {3584}});
    }
    // The gates are listed out of order on purpose: the detected list must come back ascending.
    for (int i : {30, 6, 38, 22, 14}) {
        blocks.push_back({"layers." + std::to_string(i) + ".cross_attn_gate", {1}});
    }
    // A joined w13 holds two matrices, so its 19072 rows mean a hidden width of 9536. In the same
    // way the 7168 rows of to_kv are keys and values of 3584 each, and its 7680 columns are the
    // text width.
    blocks.push_back({"layers.0.feed_forward.w13.weight", {3584, 19072}});
    blocks.push_back({"perceiver.layers.0.cross_attention.to_kv.weight", {7680, 7168}});
    blocks.push_back({"perceiver.layers.1.ffn_norm.weight", {3584}});
    const Fibo2::Fibo2Config real = with(blocks);
    EXPECT_EQ(real.depth, 44);
    // The count is 0, not the default of 2: a network whose blocks are listed without refiner
    // blocks has none.
    EXPECT_EQ(real.noise_refiner_layers, 0);
    EXPECT_EQ(real.perceiver_layers, 2);
    EXPECT_EQ(real.cross_attention_layers, (std::vector<int32_t>{6, 14, 22, 30, 38}));
    EXPECT_EQ(real.ffn_hidden_dim, 9536);
    EXPECT_TRUE(real.fused_w13);
    EXPECT_TRUE(real.fused_kv);
    EXPECT_FALSE(real.fused_qkv);
    EXPECT_EQ(real.text_dim, 7680);

    // The small network's own catalogue gives back its sizes.
    const Fibo2::Fibo2Config small = Fibo2::Fibo2Config::detect_from_weights(catalogue(small_config()), kPrefix);
    EXPECT_EQ(small.dim, 128);
    EXPECT_EQ(small.head_dim, 64);
    EXPECT_EQ(small.channels, 16);
    EXPECT_EQ(small.text_dim, 32);
    EXPECT_EQ(small.depth, 3);
    EXPECT_EQ(small.noise_refiner_layers, 1);
    EXPECT_EQ(small.perceiver_layers, 2);
    EXPECT_EQ(small.num_latents, 128);
    EXPECT_EQ(small.ffn_hidden_dim, 192);
    EXPECT_EQ(small.cross_attention_layers, (std::vector<int32_t>{1}));
    EXPECT_FALSE(small.fused_qkv || small.fused_kv || small.fused_w13);
    EXPECT_EQ(small.rope_axes(), (std::vector<int>{16, 24, 24}));
    Fibo2::Fibo2Config fused = small_config();
    fused.fused_qkv          = true;
    EXPECT_TRUE(Fibo2::Fibo2Config::detect_from_weights(catalogue(fused), kPrefix).fused_qkv);
}

TEST(Fibo2Runner, UsedLatentsFollowThePromptLength) {
    // The expected values fit a line from 256 queries at 256 tokens to 512 at 2048, rounded up to
    // a multiple of 64. 1152 tokens is halfway and gives exactly 384, and one token more gives
    // 448. Below and above that range the result stays at 256 and 512.
    const std::pair<int64_t, int64_t> cases[] = {{1, 256}, {256, 256}, {257, 320}, {1152, 384}, {1153, 448},
                                                 {2048, 512}, {5000, 512}};
    for (const auto& [tokens, used] : cases) {
        EXPECT_EQ(Fibo2::used_latents(tokens, 512), used) << tokens << " tokens";
        // A network with 128 queries has fewer than the lower bound of 256, so it uses all of them
        // at any prompt length.
        EXPECT_EQ(Fibo2::used_latents(tokens, 128), 128) << tokens << " tokens";
    }
}

TEST(Fibo2Runner, RotaryIdsPutLatentsBeforeImageAndReferences) {
    // An empty catalogue gives the default sizes, with 512 queries and 128 channels. The residency
    // manager can be null because this test only computes positions and never loads weights.
    Fibo2::Fibo2Runner runner(vx_test::helper_backend(), TensorStorageMap{}, kPrefix, nullptr);
    const Rope::Embedding e = runner.rope_ids({4, 3, 128, 1}, 256, {{4, 3, 128, 1}, {2, 2, 128, 1}});
    // 256 used queries, 4 * 3 image tokens, then 12 and 4 tokens for the two references, which
    // start at indices 268 and 280.
    ASSERT_EQ(e.ids.size(), size_t(256 + 12 + 12 + 4));
    EXPECT_EQ(e.ids[0], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(e.ids[255], (std::vector<float>{256, 0, 0}));
    // The image stands at 513, one past all 512 queries, although only 256 are in use. Its
    // position therefore does not move with the prompt length, while its index in the sequence
    // does.
    EXPECT_EQ(e.ids[256], (std::vector<float>{513, 0, 0}));
    // Within an image the index is row * width + column: 2 * 4 + 3 is row 2, column 3.
    EXPECT_EQ(e.ids[256 + 4 * 2 + 3], (std::vector<float>{513, 2, 3}));
    // Each reference takes the next value on the first axis, 514 and then 515, and its rows and
    // columns start again at 0. That keeps it apart from the image at the same row and column.
    EXPECT_EQ(e.ids[268], (std::vector<float>{514, 0, 0}));
    EXPECT_EQ(e.ids[268 + 5], (std::vector<float>{514, 1, 1}));
    EXPECT_EQ(e.ids[280 + 3], (std::vector<float>{515, 1, 1}));
    // One region for the image and one for each reference; the queries have none. Shapes list the
    // width first, so {4, 3, 128, 1} is height 3 and width 4.
    ASSERT_EQ(e.positions.regions.size(), 3u);
    EXPECT_EQ(e.positions.regions[1].begin, 268u);
    EXPECT_EQ(e.positions.regions[1].count, 12u);
    EXPECT_EQ(e.positions.regions[1].height, 3.0f);
    EXPECT_EQ(e.positions.regions[1].width, 4.0f);
    EXPECT_EQ(runner.rope_table({4, 3, 128, 1}, 256, {{4, 3, 128, 1}}).shape(),
              (vx::TensorShape{2, 2, 64, 256 + 24}));
}

// The table at the released sizes for a 4 x 3 latent, 64 used queries and a
// 2 x 2 reference, against tests/fixtures/fibo2/generate.py's table written
// from the position ids, axes and base the family's rotary embedding uses.
TEST(Fibo2Runner, RotaryTableMatchesTorch) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/fibo2/refs.bin");
    Fibo2::Fibo2Runner runner(vx_test::helper_backend(), TensorStorageMap{}, kPrefix, nullptr);
    const vx::Tensor<float> pe = runner.rope_table({4, 3, 128, 1}, 64, {{2, 2, 128, 1}});
    // Only 64 queries are in the table, yet the image is still at position 513 and the reference
    // at 514, because those positions count from the full 512.
    ASSERT_EQ(pe.shape(), (vx::TensorShape{2, 2, 64, 64 + 12 + 4}));
    // Angles reach 514 radians: one rounding of a single-precision frequency moves them by 3e-5.
    EXPECT_TRUE(vx_test::near(pe.values(), vx_test::reference_array(arrays, "runner.pe"), 1e-4));
}

TEST(Fibo2Runner, InputsNotSixBundlesWideAreRefusedBeforeAnyGraph) {
    // The released sizes: metadata only, nothing runs.
    Fibo2::Fibo2Runner runner(vx_test::helper_backend(), TensorStorageMap{}, kPrefix, nullptr);
    const vx::Tensor<float> x({8, 8, 128, 1});
    const vx::Tensor<float> t({1}, {500.0f});
    // Six bundles of the default text width are 6 * 7680 = 46080. Five are 38400, and 46081 shows
    // that a width above the exact one is refused too.
    const vx::Tensor<float> five({38400, 3});
    const vx::Tensor<float> wider({46081, 3});
    const vx::Tensor<float> six({46080, 3});
    const vx::Tensor<float> two({8, 8, 128, 2});
    const vx::Tensor<float> thin({8, 8, 32, 1});
    const std::vector<vx::Tensor<float>> bad_refs = {thin};
    // Keeps the addresses of its arguments, so the tensors above must stay alive until the last
    // case has run.
    auto params = [](const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* c) {
        DiffusionParams p;
        p.x         = x;
        p.timesteps = t;
        p.context   = c;
        return p;
    };
    DiffusionParams referenced     = params(&x, &t, &six);
    referenced.ref_latents         = &bad_refs;
    // References are looked at only when this switch is on; left off, the bad reference would be
    // ignored and the case would not be refused for it.
    referenced.ref_image_params.pass_to_dit = true;
    struct Case {
        const char* what;
        DiffusionParams p;
        const char* message;
    };
    // A missing latent or timestep is reported with the same message as a wrong context, so the
    // text in the log does not tell which of the three was at fault. Channel and batch checks have
    // messages of their own.
    const Case cases[] = {
        {"five bundles", params(&x, &t, &five), "Fibo 2.0 requires six text feature bundles"},
        {"one value too wide", params(&x, &t, &wider), "Fibo 2.0 requires six text feature bundles"},
        {"no context", params(&x, &t, nullptr), "Fibo 2.0 requires six text feature bundles"},
        {"no latent", params(nullptr, &t, &six), "Fibo 2.0 requires six text feature bundles"},
        {"no timesteps", params(&x, nullptr, &six), "Fibo 2.0 requires six text feature bundles"},
        {"two latents", params(&two, &t, &six), "x->ne[3] == 1 && x->ne[2] == config.channels"},
        {"32 channels", params(&thin, &t, &six), "x->ne[3] == 1 && x->ne[2] == config.channels"},
        {"a 32-channel reference", referenced, "reference latent: x->ne[3] == 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(runner.compute(1, c.p).empty());
        EXPECT_EQ(log.count(c.message), 1u);
        // This looks at the whole map without naming a key, since a lookup by name would itself
        // add an entry and make the check fail for the next case.
        EXPECT_TRUE(runner.pe_cache.entries.empty()); // no graph was built
    }
    // A shape without a fourth extent is accepted as a single latent, and an empty string means no
    // error. The second shape fails because the default network has 128 channels, not 16.
    EXPECT_EQ(runner.latent_error({8, 8, 128}), "");
    EXPECT_NE(runner.latent_error({8, 8, 16, 1}), "");
}

TEST(Fibo2Runner, EvaluatesWithReferencesAndKeepsItsTable) {
    SeededFibo2 model(catalogue(small_config()));
    const vx::Tensor<float> x = tensor("fibo2.x", {6, 5, 16, 1});
    const vx::Tensor<float> t({1}, {500.0f});
    const vx::Tensor<float> context = tensor("fibo2.context", {192, 9});
    const std::vector<vx::Tensor<float>> refs = {tensor("fibo2.ref", {3, 2, 16, 1})};
    // Taken before the first evaluation, when the list is still empty. It refers to the live
    // cache, so every later check reads the current table.
    const auto& cached = model.runner->pe_cache.entries["fibo2.pe"];
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &context;

    const vx::Tensor<float> plain = model.runner->compute(kThreads, p);
    ASSERT_EQ(plain.shape(), x.shape());
    ASSERT_EQ(cached.size(), 1u);
    // All 128 queries are used, followed by 6 * 5 = 30 image tokens. The 32 is half the head width
    // of 64.
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 32, 128 + 30}));
    const vx::Tensor<float>* table = &cached.front().value;
    EXPECT_EQ(model.runner->compute(kThreads, p).values(), plain.values());
    EXPECT_EQ(&cached.front().value, table); // reused

    // References enter only with the switch on.
    p.ref_latents                  = &refs;
    p.ref_image_params.pass_to_dit = false;
    // The references are set but switched off, so the result must be identical to the plain one,
    // not merely close to it.
    EXPECT_EQ(model.runner->compute(kThreads, p).values(), plain.values());
    p.ref_image_params.pass_to_dit = true;
    const vx::Tensor<float> referenced = model.runner->compute(kThreads, p);
    ASSERT_EQ(referenced.shape(), x.shape());
    // Shows that the references reach the prediction; an unchanged shape alone would not prove it.
    EXPECT_FALSE(vx_test::near(referenced.values(), plain.values(), 1e-4));
    // The 3 * 2 = 6 reference tokens lengthen the sequence, so the earlier table cannot serve and
    // a new one has replaced it at the front of the list.
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 32, 128 + 30 + 6}));

    // A three-dimensional latent keeps its rank.
    const vx::Tensor<float> x3 = tensor("fibo2.x", {6, 5, 16});
    p.x                        = &x3;
    // `p` still points at the references from the step above, so they must be switched off again
    // to match `plain`.
    p.ref_image_params.pass_to_dit = false;
    const vx::Tensor<float> y3 = model.runner->compute(kThreads, p);
    EXPECT_EQ(y3.shape(), x3.shape());
    EXPECT_EQ(y3.values(), plain.values());
}

TEST(Fibo2Family, RecordAndBuilder) {
    const ModelDefinition* record = find_model_definition(VERSION_FIBO2);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "Fibo-2.0");
    EXPECT_TRUE(record->traits.is_dit);
    EXPECT_FALSE(record->traits.is_video);
    EXPECT_FALSE(record->traits.pixel_space());
    EXPECT_EQ(record->build_autoencoder, &build_kl_autoencoder);
    EXPECT_TRUE(record->traits.patchified_kl_latents);
    EXPECT_EQ(record->default_prediction, VX_PRED_SD3_FLOW);
    EXPECT_EQ(record->default_flow_shift, 3.0f);
    EXPECT_EQ(record->default_sample_method, VX_SAMPLE_METHOD_EULER);
    EXPECT_EQ(record->default_scheduler, VX_SCHEDULER_FLUX);
    EXPECT_EQ(record->diffusion_model_down_factor, 1);
    EXPECT_EQ(record->latent_channels, 128);
    EXPECT_EQ(record->image_channels, 3);
    EXPECT_STREQ(record->default_ref_image_preset, "fibo2");
    EXPECT_EQ(record->build, &build_fibo2);
    EXPECT_EQ(record->configure_vae, nullptr);
    EXPECT_EQ(record->detect_prediction, nullptr);
    EXPECT_EQ(record->detect_flow_shift, nullptr);

    // The override ends with this object, so it has to stay in scope across every build below. Its
    // 36 and 32 go with the 32 and 36 given to the tiny text encoder and must be changed together
    // with them.
    vx_test::ScopedNetworkOverride shape(Fibo2Conditioner::kOverrideKey, {Fibo2EncoderShape{36, 32}, ""});
    static const TensorStorageMap text_encoder =
        vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLM::LLMArch::QWEN3_VL, 32, 36, 151936), false);
    // Starts from the text encoder's tensors and adds the network's, so each build gets its own
    // full model file and can alter it without affecting the others.
    auto builder_with = [](const TensorStorageMap& network) {
        auto b     = std::make_unique<vx_test::BuilderContext>(VERSION_FIBO2);
        b->tensors = text_encoder;
        for (const auto& [name, storage] : network) {
            b->tensors[name] = storage;
        }
        return b;
    };
    {
        auto b = builder_with(catalogue(small_config()));
        vx::model_builders::CoreRunners runners;
        ASSERT_TRUE(vx::model_builders::build_core_runners(b->context, runners));
        EXPECT_NE(std::dynamic_pointer_cast<Fibo2Conditioner>(runners.conditioner), nullptr);
        auto runner = std::dynamic_pointer_cast<Fibo2::Fibo2Runner>(runners.diffusion_model);
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->get_desc(), "fibo2");
        EXPECT_EQ(runner->prefix, kPrefix);
        // The runner must sit on the back-end assigned to the diffusion module, which may differ
        // from that of other modules.
        EXPECT_EQ(runner->runtime_backend, b->backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
        EXPECT_EQ(runner->config.depth, 3);
        EXPECT_EQ(runner->config.cross_attention_layers, (std::vector<int32_t>{1}));
    }

    struct Refusal {
        const char* what;
        std::vector<std::string> extra_names;
        const char* message;
    };
    // The small network already gates block 1, so five more gates make six, and their indices 3 to
    // 7 also raise the depth enough to hold them. The index cases cover letters, nothing between
    // two dots, and a minus sign: only plain digits count as a number.
    const Refusal refusals[] = {
        {"six gated blocks",
         {"layers.3.cross_attn_gate", "layers.4.cross_attn_gate", "layers.5.cross_attn_gate",
          "layers.6.cross_attn_gate", "layers.7.cross_attn_gate"},
         "Fibo 2.0: unsupported model: 6 cross-attention layers"},
        {"a block index that is not a number", {"layers.x1.cross_attn_gate"},
         "Fibo 2.0: block index is not a number in 'model.diffusion_model.layers.x1.cross_attn_gate'"},
        {"a refiner index that is not a number", {"noise_refiner..ffn_norm1.weight"},
         "Fibo 2.0: block index is not a number"},
        {"a perceiver index that is not a number", {"perceiver.layers.-1.ffn_norm.weight"},
         "Fibo 2.0: block index is not a number"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        auto b = builder_with(catalogue(small_config()));
        // The names are added to a catalogue that builds without them, so the refusal can only be
        // due to the extra entries.
        for (const std::string& name : r.extra_names) {
            b->tensors[kPrefix + "." + name] = entry(name, {1});
        }
        vx_test::LogCapture log;
        vx::model_builders::CoreRunners runners;
        // Where the network's constructor throws, this entry point returns false and logs the
        // reason once. The runner pointer stays null, so a caller that checks the result never
        // sees a half-built network.
        EXPECT_FALSE(vx::model_builders::build_core_runners(b->context, runners));
        EXPECT_EQ(runners.diffusion_model, nullptr);
        EXPECT_EQ(log.count(r.message), 1u);
    }
}

} // namespace
