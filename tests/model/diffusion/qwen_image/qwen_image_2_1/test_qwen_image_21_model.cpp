// The Qwen-Image 2.1 transformer at width 256 with 2 blocks against the torch
// re-implementation of tests/fixtures/qwen_image_21/generate.py (text,
// reference and latent tokens, fused and split feed-forward), the cached
// prefix (stored, then reused) against the uncached evaluation, the
// block-causal text attention, the zero-centred text norm under a weight
// adapter, and the parameter tree and sizes the runner detects.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "model/common/ggml_block/recording_adapter.h"
#include "model/diffusion/qwen_image/qwen_image_2_1/qwen_image_21_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"

namespace {

using namespace qwen21_test;
using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;

const std::vector<float>& reference(const std::string& name) {
    // Read once, on the first call, and kept for the rest of the program, so the tests can ask for
    // arrays by name without reading the file again.
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/qwen_image_21/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Runs the whole network once per feed-forward form. Slot 0 in the inputs means no prefix caching,
// hence mode 0. The output has the 4 x 3 size of the noisy latent, so the text and reference
// tokens take part in the attention but do not appear in the result.
TEST(QwenImage21Model, MatchesTorchOverTextReferenceAndLatentTokens) {
    for (bool gated : {true, false}) {
        SCOPED_TRACE(gated ? "gated" : "split");
        SeededRunner s(small_config(gated));
        Inputs in;
        vx::Tensor<float> y = s.runner->compute(vx_test::kComputeThreads, in.params());
        ASSERT_EQ(y.shape(), (vx::TensorShape{4, 3, kCout, 1}));
        EXPECT_EQ(s.runner->last_cache_state().mode, 0);
        EXPECT_TRUE(near(y.values(), reference(gated ? "gated.y" : "split.y"), 1e-4));
    }
}

// Evaluates the same inputs three times: without a cache, with slot 1 empty (mode 1, the prefix is
// stored) and with slot 1 filled (mode 2, the prefix is reused). The order matters, since the
// second call creates what the third one reads.
TEST(QwenImage21Model, StoredThenReusedPrefixGivesTheUncachedResult) {
    struct Case {
        const char* what;
        bool flash;
        ggml_type type;
        // Applies to the reused result only. The storing evaluation is held to 1e-5 in each case,
        // so the wider 2e-2 allows for the rounding of keys and values that went through an F16
        // cache.
        double tolerance;
        bool segmented; // run cut into segments at the graph cuts
    };
    const Case cases[] = {
        {"F32 cache (no flash attention)", false, GGML_TYPE_F32, 1e-5, false},
        {"F16 cache (flash attention)", true, GGML_TYPE_F16, 2e-2, false},
        {"F32 cache, run in segments", false, GGML_TYPE_F32, 1e-5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeededRunner s(small_config(true));
        // Segmentation and flash attention are set before the first evaluation, so the uncached
        // baseline runs under the same settings as the cached ones and the comparison isolates the
        // cache.
        s.manager->segmented = c.segmented;
        s.runner->set_flash_attention_enabled(c.flash);
        Inputs in;
        const vx::Tensor<float> uncached = s.runner->compute(vx_test::kComputeThreads, in.params());
        ASSERT_FALSE(uncached.empty());
        // Ends the uncached run, so the storing evaluation begins a run of its own.
        s.runner->runner_end();

        in.slot = 1;
        vx_test::LogCapture log;
        const vx::Tensor<float> stored = s.runner->compute(vx_test::kComputeThreads, in.params());
        EXPECT_EQ(s.runner->last_cache_state().mode, 1);
        EXPECT_EQ(s.runner->last_cache_state().type, c.type);
        // The 11 tokens are the 3 text tokens with slot id 0 plus the 2 x 4 = 8 tokens of the
        // reference latent, which stand in for the two slots of id 1. The 12 tokens of the noisy
        // latent change with each step and stay out of the prefix.
        EXPECT_EQ(log.count(std::string("Qwen Image 2.1: cached prefix 1 (11 tokens, ") + ggml_type_name(c.type) +
                            ")"),
                  1u);
        // A copy, so changing its type below leaves the runner's own state alone.
        QwenImage::QwenImage21PrefixCache state = s.runner->last_cache_state();
        EXPECT_EQ(state.key, "qwen_image_2_1.prefix.1.circular.00");
        EXPECT_TRUE(s.runner->has_prefix_cache(state));
        // Swaps F32 and F16 while keeping the key, so the lookup can fail on the type alone. A
        // prefix stored in one type must not be read as the other.
        state.type = c.type == GGML_TYPE_F32 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        EXPECT_FALSE(s.runner->has_prefix_cache(state)); // another type is no hit

        const vx::Tensor<float> reused = s.runner->compute(vx_test::kComputeThreads, in.params());
        EXPECT_EQ(s.runner->last_cache_state().mode, 2);
        EXPECT_TRUE(near(stored.values(), uncached.values(), 1e-5));
        EXPECT_TRUE(near(reused.values(), uncached.values(), c.tolerance));

        s.runner->runner_end(); // the run ends: the next store starts afresh
        // The state still names the key after the run, but the tensors behind it are gone, so a
        // later run cannot pick up a stale prefix.
        EXPECT_FALSE(s.runner->has_prefix_cache(s.runner->last_cache_state()));
    }
}

// Keys of a run, a plain attention call per segment over tokens of two text
// segments and one image segment: changing tokens after b + r leaves the
// text output at b + r as it was.
TEST(QwenImage21Model, TextQueryAtBPlusRSeesOnlyKeysUpToIt) {
    // The attention is wrapped in a root block so that its parameters get full names under "m",
    // which the loop below uses to seed their values.
    auto root               = std::make_shared<GGMLBlock>();
    root->blocks["attn"]    = std::make_shared<QwenImage::QwenImage21Attention>(kD, kHd);
    BlockParams p;
    p.init(*root, "m");
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    auto attn = std::static_pointer_cast<QwenImage::QwenImage21Attention>(root->blocks["attn"]);
    // text [0, 3), image [3, 7), text [7, 10)
    const std::vector<QwenImage::QwenImage21Segment> segments = {{0, 3, 0, -1}, {3, 7, 3, 0}, {7, 10, 4, -1}};
    const int64_t T = 10;
    // Builds an additive mask with one row per query of the segment and one column per key in [0,
    // e), where 0 keeps a key and -INFINITY removes it. Row r belongs to token b + r. For
    // causal(7, 10) there are 3 rows of 10: row 0 (token 7) blocks keys 8 and 9, row 1 blocks key
    // 9, and row 2 blocks nothing.
    auto causal     = [](int64_t b, int64_t e) {
        std::vector<float> m(static_cast<size_t>(e * (e - b)), 0.0f);
        for (int64_t r = 0; r < e - b; r++) {
            for (int64_t k = b + r + 1; k < e; k++) {
                m[static_cast<size_t>(r * e + k)] = -INFINITY;
            }
        }
        return m;
    };
    const std::vector<float> x = vx_test::fixture_values("q21.attn.x", kD * T, -1.0, 1.0);
    // One angle for each pair of head channels and each token: 64 x 10 = 640.
    const std::vector<float> pe_angles = vx_test::fixture_values("q21.attn.pe", kHd / 2 * T, -3.0, 3.0);
    std::vector<float> pe;
    for (float a : pe_angles) {
        // Each angle becomes a 2 x 2 rotation matrix, which gives the 2, 2, 64, 10 layout passed
        // to the attention below.
        pe.insert(pe.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    // Builds a new graph for each call, so two runs differ in their tokens alone; the weights,
    // positions and masks are the same.
    auto run = [&](const std::vector<float>& tokens) {
        HelperGraph g(vx_test::helper_backend(), 4096);
        // One mask per segment, in segment order. Each mask is as wide as the segment's end,
        // because its queries also see the keys of the earlier segments. The image segment has
        // none and so sees its whole key range.
        std::vector<ggml_tensor*> masks = {g.f32(causal(0, 3), 3, 3), nullptr, g.f32(causal(7, 10), 10, 3)};
        ggml_tensor* y = attn->forward(&g.rc, g.f32(tokens, kD, T, 1), g.f32(pe, 2, 2, kHd / 2, T), segments, masks,
                                       QwenImage::QwenImage21PrefixCache{});
        return g.run(y);
    };
    const std::vector<float> base = run(x);
    for (int64_t q : {1, 8}) { // a query in each text segment
        SCOPED_TRACE(q);
        std::vector<float> changed = x;
        // Changes every value from token q + 1 on. For q = 1 that starts at value 2 x 256 = 512.
        for (int64_t i = (q + 1) * kD; i < T * kD; i++) {
            changed[static_cast<size_t>(i)] += 0.5f;
        }
        const std::vector<float> y = run(changed);
        for (int64_t t = 0; t < T; t++) {
            const std::vector<float> a(base.begin() + t * kD, base.begin() + (t + 1) * kD);
            const std::vector<float> b(y.begin() + t * kD, y.begin() + (t + 1) * kD);
            // Tokens up to q must keep their output and later ones must change, which shows that
            // the change was large enough to notice. For q = 8 only token 9 is altered, so the
            // image tokens 3 to 6 also stay the same: their keys end at 7.
            if (t <= q) {
                EXPECT_TRUE(near(b, a, 1e-6)) << "token " << t;
            } else {
                EXPECT_FALSE(near(b, a, 1e-3)) << "token " << t;
            }
        }
    }
    // The image segment's queries see every key up to its end.
    std::vector<float> changed = x;
    // Alters one value of token 6, the last of the image segment.
    changed[static_cast<size_t>(6 * kD)] += 0.5f;
    const std::vector<float> y = run(changed);
    // Looks at token 3, whose own input did not change, so a difference can only come through
    // attention to the later token 6. A causal mask on the image segment would make the two
    // outputs equal.
    EXPECT_FALSE(near(std::vector<float>(y.begin() + 3 * kD, y.begin() + 4 * kD),
                      std::vector<float>(base.begin() + 3 * kD, base.begin() + 4 * kD), 1e-4));
}

// The stored weight is centred on zero and the norm scales by one plus it. The order shows under
// an adapter that doubles the weight: for a weight of 0.5 the factor must be 1 + 2 x 0.5 = 2,
// whereas adding one first would give 2 x 1.5 = 3.
TEST(QwenImage21Model, ZeroCentredNormAddsOneAfterTheWeightAdapter) {
    auto root                  = std::make_shared<GGMLBlock>();
    root->blocks["text_norm"]  = std::make_shared<QwenImage::QwenImage21ZeroCenterRMSNorm>(kCtx);
    BlockParams p;
    p.init(*root, "m");
    const std::vector<float> w = vx_test::fixture_values("q21.norm.w", kCtx, -1.0, 1.0);
    p.set("m.text_norm.weight", w);
    const std::vector<float> x = vx_test::fixture_values("q21.norm.x", kCtx * 3, -2.0, 2.0);
    for (bool patches : {true, false}) {
        SCOPED_TRACE(patches ? "adapter doubles the weight" : "adapter without differences");
        auto adapter     = std::make_shared<vx_test::RecordingAdapter>();
        adapter->patches = patches;
        HelperGraph g(vx_test::helper_backend());
        // Has to be set before forward(), because the adapter is consulted while the graph is
        // being built; the call count is checked before the graph runs.
        g.rc.weight_adapter = adapter;
        auto norm = std::static_pointer_cast<QwenImage::QwenImage21ZeroCenterRMSNorm>(root->blocks["text_norm"]);
        ggml_tensor* y = norm->forward(&g.rc, g.f32(x, kCtx, 3));
        ASSERT_EQ(adapter->calls.size(), 1u);
        // The adapter looks up its differences by name, so it must be given the parameter's full
        // name.
        EXPECT_EQ(adapter->calls[0].name, "m.text_norm.weight");
        std::vector<float> want(x.size());
        // Computes the expected values row by row, in double: each of the 3 tokens is divided by
        // the root mean square of its own 64 values.
        for (int64_t r = 0; r < 3; r++) {
            double ss = 0.0;
            for (int64_t i = 0; i < kCtx; i++) {
                ss += double(x[r * kCtx + i]) * x[r * kCtx + i];
            }
            // The 1e-6 is added to the mean inside the root, which also keeps a row of zeros from
            // dividing by zero.
            const double inv = 1.0 / std::sqrt(ss / kCtx + 1e-6);
            for (int64_t i = 0; i < kCtx; i++) {
                want[r * kCtx + i] = static_cast<float>(x[r * kCtx + i] * inv * (1.0 + (patches ? 2.0 : 1.0) * w[i]));
            }
        }
        EXPECT_TRUE(near(g.run(y), want, 1e-5));
    }
}

// Checks both directions: the network's parameters have the expected names and shapes, and
// detection recovers the config from those shapes alone.
TEST(QwenImage21Model, ParameterTreeAndDetectedSizes) {
    for (bool gated : {true, false}) {
        SCOPED_TRACE(gated ? "gated" : "split");
        // Three layers instead of the fixture's default of two, so that a depth of 3 has to come
        // from the block names; transformer_blocks.2 is the last block.
        const TensorStorageMap map = catalogue(small_config(gated, 3));
        // Shapes are in ggml order, input width first. The modulation layer, for instance, maps
        // 256 to 4 x 256 = 1024.
        std::map<std::string, std::vector<int64_t>> shapes = {
            {".time_text_embed.timestep_embedder.linear_1.weight", {256, kD}},
            {".time_text_embed.timestep_embedder.linear_2.weight", {kD, kD}},
            {".modulation.1.weight", {kD, 4 * kD}},
            {".img_in.weight", {kCin, kD}},
            {".txt_in.text_norm.weight", {kCtx}},
            {".txt_in.in_layer.weight", {kCtx, kD}},
            {".txt_in.out_layer.weight", {kD, kD}},
            {".transformer_blocks.2.attn.to_q.weight", {kD, kD}},
            {".transformer_blocks.2.attn.norm_k.weight", {kHd}},
            {".transformer_blocks.2.attn.to_out.0.weight", {kD, kD}},
            {".transformer_blocks.2.img_mlp.out.weight", {kMlp, kD}},
            {".norm_out.linear.weight", {kD, kD}},
            {".proj_out.weight", {kD, kCout}},
        };
        // The gated form holds both halves of the feed-forward in one tensor of width 2 x 512 =
        // 1024; the split form has two tensors of width 512. This difference is what tells the
        // forms apart at detection.
        if (gated) {
            shapes[".transformer_blocks.0.img_mlp.gate_up.weight"] = {kD, 2 * kMlp};
        } else {
            shapes[".transformer_blocks.0.img_mlp.proj.weight"]       = {kD, kMlp};
            shapes[".transformer_blocks.0.img_mlp.gate_layer.weight"] = {kD, kMlp};
        }
        for (const auto& [name, ne] : shapes) {
            auto it = map.find(kPrefix + name);
            ASSERT_NE(it, map.end()) << name;
            // Takes the first n_dims sizes, so a tensor with the right sizes but an extra
            // dimension also fails.
            EXPECT_EQ(std::vector<int64_t>(it->second.ne, it->second.ne + it->second.n_dims), ne) << name;
        }
        // 9 root parameters, then per block q/k/v/out, two norms and the feed-forward.
        EXPECT_EQ(map.size(), 9u + 3u * (6u + (gated ? 2u : 3u)));
        for (const auto& [name, ts] : map) { // no bias, no text stream, parameterless layer norms
            EXPECT_EQ(name.find(".bias"), std::string::npos) << name;
            EXPECT_EQ(name.find("add_"), std::string::npos) << name;
            EXPECT_EQ(name.find("_norm1"), std::string::npos) << name;
            EXPECT_EQ(name.find("norm_out.norm"), std::string::npos) << name;
        }

        vx_test::LogCapture log;
        const QwenImage::QwenImage21Config got = QwenImage::QwenImage21Config::detect_from_weights(map, kPrefix);
        EXPECT_EQ(got.in_channels, kCin);
        EXPECT_EQ(got.out_channels, kCout);
        EXPECT_EQ(got.hidden_size, kD);
        EXPECT_EQ(got.context_dim, kCtx);
        // The query projection is 256 x 256 and says nothing about the heads; the width of 128
        // shows in the norm_k weight.
        EXPECT_EQ(got.head_dim, kHd);
        EXPECT_EQ(got.mlp_hidden_size, kMlp);
        EXPECT_EQ(got.layers, 3);
        EXPECT_EQ(got.gated_mlp, gated);
        EXPECT_EQ(log.count("qwen_image_2_1: layers = 3, hidden_size = 256, context_dim = 64"), 1u);
    }
    // With an empty catalogue nothing can be detected and the defaults remain: 32 layers of width
    // 4096, a feed-forward of 3 x 4096 = 12288 and the split form.
    const QwenImage::QwenImage21Config none = QwenImage::QwenImage21Config::detect_from_weights({}, kPrefix);
    EXPECT_EQ(none.layers, 32);
    EXPECT_EQ(none.hidden_size, 4096);
    EXPECT_EQ(none.mlp_hidden_size, 12288);
    EXPECT_FALSE(none.gated_mlp);
}

} // namespace
