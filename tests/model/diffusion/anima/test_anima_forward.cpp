// The Anima main network's forward passes against the torch re-implementation
// of tests/fixtures/anima/generate.py: one transformer block at the real
// widths, and a small network with and without T5 ids (padding of odd latent
// sizes, a reference latent, per-token weights, the context fixed at 512).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/anima/anima_adapter.h"
#include "model/diffusion/anima/anima_blocks.h"
#include "model/diffusion/anima/anima_model.h"
#include "support/fixture_values.h"

namespace {

using vx_test::HelperGraph;

const std::string kForwardNet = "model.diffusion_model.net";

const std::vector<float>& forward_reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/anima/refs.bin");
    return vx_test::reference_array(arrays, name);
}

std::vector<float> values(const std::string& name, int64_t n) {
    return vx_test::fixture_values(name, n, -1.0, 1.0);
}

// Parameters of `block` under `prefix` as stored: matrices F16, vectors F32,
// each holding the fan-in values of its name.
void load(GGMLBlock& block, const std::string& prefix, vx_test::BlockParams& params, GGMLBlock& probe) {
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 2048, nullptr, true});
    probe.init(scratch, TensorStorageMap{}, prefix);
    std::map<std::string, ggml_tensor*> all;
    probe.get_param_tensors(all, prefix);
    for (const auto& [name, t] : all) {
        params.add(name, ggml_n_dims(t) == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32,
                   std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t)));
    }
    ggml_free(scratch);
    params.init(block, prefix);
    for (const auto& [name, t] : params.tensors) {
        params.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

TEST(AnimaBlock, MatchesTorchAtRealWidths) {
    Anima::TransformerBlock block(2048, 1024, 16, 128, 4, 256), probe(2048, 1024, 16, 128, 4, 256);
    vx_test::BlockParams params;
    load(block, kForwardNet + ".blocks.0", params, probe);

    const int64_t L = 9, K = 6;
    HelperGraph g(vx_test::helper_backend(), 8192);
    ggml_tensor* x    = g.f32(values("anima.block.x", 2048 * L), 2048, L, 1);
    ggml_tensor* ctx  = g.f32(values("anima.block.context", 1024 * K), 1024, K, 1);
    ggml_tensor* e    = g.f32(values("anima.block.e", 2048), 2048, 1);
    ggml_tensor* temb = g.f32(values("anima.block.temb", 3 * 2048), 3 * 2048, 1);
    ggml_tensor* pe   = g.f32(Anima::gen_1d_rope_pe_vec(L, 128, 10000.0f), 2, 2, 64, L);
    ggml_tensor* y    = block.forward(&g.rc, x, ctx, e, temb, pe);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{2048, L, 1, 1}));
    EXPECT_TRUE(vx_test::near(g.run(y), forward_reference("block"), 1e-3));
}

// A 64-wide network of two blocks; the adapter keeps its fixed widths.
class AnimaSmallNet : public ::testing::Test {
protected:
    static Anima::AnimaConfig config() {
        Anima::AnimaConfig c;
        c.hidden_size = 64;
        c.num_heads   = 2;
        c.head_dim    = 32;
        c.num_layers  = 2;
        c.axes_dim    = {12, 10, 10};
        return c;
    }
    static void SetUpTestSuite() {
        net_    = new Anima::AnimaNet(config());
        params_ = new vx_test::BlockParams();
        Anima::AnimaNet probe(config());
        load(*net_, kForwardNet, *params_, probe);
    }
    static void TearDownTestSuite() {
        delete net_;
        delete params_;
    }

    struct Run {
        std::vector<int64_t> extents;
        std::vector<float>   y;
    };

    // A W x H latent, an optional Wr x Hr reference, optional ids and weights;
    // the image table is the one-dimensional table of the token positions.
    Run run(int64_t W, int64_t H, const std::vector<int64_t>& ref, const std::vector<int32_t>& ids,
            const std::vector<float>& weights) {
        const int64_t S = 5;
        HelperGraph g(vx_test::helper_backend(), 16384);
        ggml_tensor* x  = g.f32(values("anima.net.x", W * H * 16), W, H, 16, 1);
        ggml_tensor* t  = g.f32({0.8f}, 1);
        ggml_tensor* cx = g.f32(values("anima.net.context", 1024 * S), 1024, S, 1);
        std::vector<ggml_tensor*> refs;
        int64_t M = ((W + 1) / 2) * ((H + 1) / 2);
        if (!ref.empty()) {
            refs.push_back(g.f32(values("anima.net.ref", ref[0] * ref[1] * 16), ref[0], ref[1], 16, 1));
            M += ((ref[0] + 1) / 2) * ((ref[1] + 1) / 2);
        }
        ggml_tensor* pe = g.f32(Anima::gen_1d_rope_pe_vec(M, 32, 10000.0f), 2, 2, 16, M);
        ggml_tensor *idt = nullptr, *wt = nullptr, *q_pe = nullptr, *k_pe = nullptr;
        if (!ids.empty()) {
            const int64_t T = static_cast<int64_t>(ids.size());
            idt             = g.typed(GGML_TYPE_I32, ids, T);
            wt              = g.f32(weights, T);
            q_pe            = g.f32(Anima::gen_1d_rope_pe_vec(T, 64, 10000.0f), 2, 2, 32, T);
            k_pe            = g.f32(Anima::gen_1d_rope_pe_vec(S, 64, 10000.0f), 2, 2, 32, S);
        }
        ggml_tensor* y = net_->forward(&g.rc, x, t, cx, pe, idt, wt, q_pe, k_pe, refs);
        return {vx_test::extents(y), g.run(y)};
    }

    static Anima::AnimaNet*      net_;
    static vx_test::BlockParams* params_;
};

Anima::AnimaNet*      AnimaSmallNet::net_    = nullptr;
vx_test::BlockParams* AnimaSmallNet::params_ = nullptr;

TEST_F(AnimaSmallNet, OddLatentIsPaddedToPatchesAndCroppedBack) {
    // 63 x 65 is padded to 64 x 66: 32 · 33 = 1056 tokens, one table row each.
    const Run r = run(63, 65, {}, {}, {});
    EXPECT_EQ(r.extents, (std::vector<int64_t>{63, 65, 16, 1}));
    EXPECT_TRUE(vx_test::near(r.y, forward_reference("net_plain"), 1e-3));
}

TEST_F(AnimaSmallNet, WeightedIdsAndReferenceMatchTorch) {
    // 7 ids (one of weight 0) padded to 512 context vectors; the reference's
    // tokens join the blocks and are dropped before the final layer.
    const Run r = run(8, 6, {5, 3}, {3, 99, 32127, 5, 0, 17, 250}, {1.0f, 0.5f, 0.0f, 2.0f, 1.0f, 1.0f, 0.25f});
    EXPECT_EQ(r.extents, (std::vector<int64_t>{8, 6, 16, 1}));
    EXPECT_TRUE(vx_test::near(r.y, forward_reference("net_ids"), 1e-3));
}

TEST(AnimaContext, WeighsTokensAndFixesTheLengthAt512) {
    for (const int64_t T : {300, 512, 600}) {
        HelperGraph g(vx_test::helper_backend());
        const std::vector<float> c = values("anima.fix", 4 * T);
        std::vector<float>       w(T, 1.0f);
        w[1] = 0.0f;
        w[2] = 3.0f;
        ggml_tensor*       y   = Anima::AnimaNet::weigh_and_fix_context(&g.rc, g.f32(c, 4, T, 1), g.f32(w, T));
        const std::vector<int64_t> ne = vx_test::extents(y);
        const std::vector<float>   out = g.run(y);
        EXPECT_EQ(ne, (std::vector<int64_t>{4, 512, 1, 1})) << T;
        for (int64_t i = 0; i < 512; i++) {
            for (int64_t j = 0; j < 4; j++) {
                const float want = i < T ? c[i * 4 + j] * w[i] : 0.0f; // 300 tokens leave 212 zero rows
                ASSERT_EQ(out[i * 4 + j], want) << T << " " << i << " " << j;
            }
        }
    }
}

} // namespace
