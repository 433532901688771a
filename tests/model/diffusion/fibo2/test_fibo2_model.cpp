// The Fibo 2.0 network at a small size against the torch re-implementation
// of tests/fixtures/fibo2/generate.py (with a reference latent), the fused
// checkpoint forms against the unfused ones, the timestep-zero modulation,
// and the networks that cannot be built.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "model/diffusion/fibo2/fibo2_fixture.h"
#include "support/capture.h"

namespace {

using fibo2_test::input;
using fibo2_test::kPrefix;
using fibo2_test::small_config;
using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;

// The file is read once, on the first call. The arrays are static, so the returned reference stays
// valid for the rest of the run.
const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/fibo2/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The image gives 6 * 5 = 30 tokens and the reference 3 * 2 = 6. With 128 latent queries in front,
// the sequence has 164 positions, the last extent of the table in predict.
constexpr int64_t W = 6, H = 5, RW = 3, RH = 2, T = 9, CH = 16;

// The small network's prediction for the reference inputs.
std::vector<float> predict(Fibo2::Fibo2Model& model) {
    HelperGraph g(vx_test::helper_backend(), 16384);
    ggml_tensor* x   = g.f32(input("fibo2.latent", W * H * CH), W, H, CH, 1);
    ggml_tensor* r   = g.f32(input("fibo2.ref", RW * RH * CH), RW, RH, CH, 1);
    ggml_tensor* t   = g.f32({37.5f}, 1);
    // Each of the 9 text tokens holds six bundles of 32 values side by side, 192 in all.
    ggml_tensor* ctx = g.f32(input("fibo2.context", 6 * 32 * T), 6 * 32, T);
    // The table has a 2 x 2 rotation for each of the 32 pairs in a head of 64. Its positions must
    // be in the order queries, image, reference, and the 128 passed to forward must equal the
    // number of query positions at its front.
    ggml_tensor* pe  = g.f32(ref("model.pe"), 2, 2, 32, 128 + W * H + RW * RH);
    ggml_tensor* y   = model.forward(&g.rc, x, t, ctx, pe, 128, {r});
    // The prediction covers the image alone: query and reference tokens take part in the network
    // but are not returned.
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{W, H, CH, 1}));
    return g.run(y);
}

TEST(Fibo2Model, SmallModelMatchesTorch) {
    Fibo2::Fibo2Model model(small_config());
    BlockParams p;
    p.init(model, kPrefix);
    // The values depend on each parameter's full name, prefix included, so renaming a parameter or
    // changing kPrefix changes the weights and breaks the match with the reference.
    fibo2_test::seed(p);
    // Only block 1 is gated in the small config. Block 1 must therefore own a gate, and block 0
    // must have no cross-attention weights at all.
    EXPECT_EQ(p.tensors.count(kPrefix + ".layers.1.cross_attn_gate"), 1u);
    EXPECT_EQ(p.tensors.count(kPrefix + ".layers.0.cross_attention.to_q.weight"), 0u);
    EXPECT_EQ(p.tensors.at(kPrefix + ".t_embedder.mlp.2.weight")->ne[1], 128);
    EXPECT_TRUE(near(predict(model), ref("model.y"), 1e-4));
}

// The fused projections hold the unfused ones' rows one after the other.
TEST(Fibo2Model, FusedCheckpointEqualsUnfused) {
    Fibo2::Fibo2Model plain(small_config());
    BlockParams pp;
    pp.init(plain, kPrefix);
    fibo2_test::seed(pp);

    Fibo2::Fibo2Config fused_config = small_config();
    fused_config.fused_qkv          = true;
    fused_config.fused_kv           = true;
    fused_config.fused_w13          = true;
    Fibo2::Fibo2Model fused(fused_config);
    BlockParams pf;
    pf.init(fused, kPrefix);
    // The order of the pieces is the order of their rows in the joined matrix. Rows are the outer
    // extent, so joining matrices of equal width is plain appending of their values. No name ends
    // in two of these tails, as `to_kv.weight` does not end in `qkv.weight`.
    const std::pair<const char*, std::vector<const char*>> parts[] = {
        {"qkv.weight", {"to_q.weight", "to_k.weight", "to_v.weight"}},
        {"to_kv.weight", {"to_k.weight", "to_v.weight"}},
        {"w13.weight", {"w1.weight", "w3.weight"}},
    };
    int joined = 0;
    for (const auto& [name, t] : pf.tensors) {
        std::vector<float> values;
        for (const auto& [whole, pieces] : parts) {
            const std::string tail(whole);
            if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
                // The stem keeps its trailing dot or prefix, so "layers.0.attention." plus
                // "to_q.weight" is the unfused name. The values must be generated from that name,
                // because the fused name would yield different ones.
                const std::string stem = name.substr(0, name.size() - tail.size());
                for (const char* piece : pieces) {
                    ggml_tensor* u = pp.at(stem + piece);
                    ASSERT_NE(u, nullptr);
                    const std::vector<float> v = fibo2_test::values_of(stem + piece, u->ne, ggml_n_dims(u));
                    values.insert(values.end(), v.begin(), v.end());
                }
                joined++;
            }
        }
        // A parameter that is not joined has to exist under the same name in the unfused network,
        // otherwise the two networks would differ in more than their projections.
        if (values.empty()) {
            ASSERT_EQ(pp.tensors.count(name), 1u) << name;
            values = fibo2_test::values_of(name, t->ne, ggml_n_dims(t));
        }
        pf.set(name, values);
    }
    // qkv in 4 blocks; to_kv in 2 blocks of 2 perceiver layers and 1 gated
    // block; w13 in 4 blocks and 2 perceiver layers.
    EXPECT_EQ(joined, 4 + 5 + 6);
    EXPECT_EQ(pf.tensors.count(kPrefix + ".layers.0.attention.to_q.weight"), 0u);
    // The perceiver's self-attention fuses only keys and values and keeps its own to_q, while the
    // main blocks fuse all three. The next check confirms that a main block has no to_kv.
    EXPECT_EQ(pf.tensors.count(kPrefix + ".perceiver.layers.0.self_attention.to_q.weight"), 1u);
    EXPECT_EQ(pf.tensors.count(kPrefix + ".layers.0.attention.to_kv.weight"), 0u);
    EXPECT_TRUE(near(predict(fused), predict(plain), 1e-5));
}

// At timestep zero both modulations agree, so where the image tokens sit
// in the sequence no longer matters; at another timestep it does.
TEST(Fibo2Model, TimestepZeroModulatesEveryTokenAlike) {
    Fibo2::Fibo2Config c = small_config();
    Fibo2::TransformerBlock block(c, true);
    BlockParams p;
    p.init(block, "blk");
    fibo2_test::seed(p);
    // `lead` tokens come before the image and `image` tokens belong to it; the rest of the 12
    // follow. With 3 and 5, tokens 3 to 7 are the image's and 4 remain behind them. Only `ti`
    // varies with `t_image`; `to` stays at 0.25.
    auto run = [&](float t_image, int64_t lead, int64_t image) {
        HelperGraph g(vx_test::helper_backend(), 16384);
        ggml_tensor* x  = g.f32(input("fibo2.tokens", 128 * 12), 128, 12);
        ggml_tensor* tx = g.f32(input("fibo2.text", 32 * 5), 32, 5);
        ggml_tensor* ti = g.f32(std::vector<float>(128, t_image), 128, 1);
        ggml_tensor* to = g.f32(std::vector<float>(128, 0.25f), 128, 1);
        ggml_tensor* pe = g.f32(input("fibo2.angles", 2 * 2 * 32 * 12), 2, 2, 32, 12);
        return g.run(block.forward(&g.rc, x, pe, ti, to, lead, image, tx));
    };
    const std::vector<float> all_image = run(0.25f, 0, 12);
    EXPECT_TRUE(near(run(0.25f, 3, 5), all_image, 1e-6));
    EXPECT_TRUE(near(run(0.25f, 0, 0), all_image, 1e-6));
    // With -0.5 against 0.25 the split matters again. Without this check a block that ignored
    // `lead` and `image` altogether would pass.
    EXPECT_FALSE(near(run(-0.5f, 3, 5), run(-0.5f, 0, 12), 1e-3));
}

TEST(Fibo2Model, UnbuildableNetworksAreRefused) {
    struct Case {
        const char* what;
        Fibo2::Fibo2Config config;
        const char* message;
    };
    Fibo2::Fibo2Config six = small_config();
    // Depth 8 makes the indices 1 to 6 valid, so the refusal can only come from the number of
    // gated blocks.
    six.depth              = 8;
    six.cross_attention_layers = {1, 2, 3, 4, 5, 6};
    Fibo2::Fibo2Config beyond = small_config();
    // Depth is 3, so valid indices are 0 to 2 and 3 is the first one beyond.
    beyond.cross_attention_layers = {3};
    Fibo2::Fibo2Config odd_heads = small_config();
    // 128 / 48 leaves a remainder of 32, so no whole number of heads fills the width.
    odd_heads.head_dim           = 48;
    const Case cases[] = {
        {"six gated blocks", six,
         "Fibo 2.0: unsupported model: 6 cross-attention layers, the text holds bundles for at most 5"},
        {"a gated index beyond the blocks", beyond, "Fibo 2.0: unsupported model: cross-attention on layer 3 of 3"},
        {"heads that do not divide the width", odd_heads, "Fibo 2.0: unsupported model: width 128 in heads of 48"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Fibo2::Fibo2Model model(c.config);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Copied from `six` to keep its depth of 8. Five gated blocks is the largest number accepted,
    // so this fixes the other side of the limit.
    Fibo2::Fibo2Config five = six;
    five.cross_attention_layers = {1, 2, 3, 4, 5};
    EXPECT_NO_THROW(Fibo2::Fibo2Model{five});
}

} // namespace
