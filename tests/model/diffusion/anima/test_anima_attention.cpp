// The Anima attention's choice of rotation: one table serves both sides, and
// the rotated (per-head) path agrees with the unrotated one when the table
// turns nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/anima/anima_adapter.h"
#include "model/diffusion/anima/anima_attention.h"
#include "support/fixture_values.h"

namespace {

using vx_test::fixture_values;
using vx_test::HelperGraph;

// Query and context width 12 in 2 heads of 8 (heads wider than the input).
class AnimaAttentionRotation : public ::testing::Test {
protected:
    static constexpr int64_t kQ = 12, kC = 12, kHeads = 2, kHd = 8, kLq = 3, kLk = 4;

    void SetUp() override {
        params_.init(attn_, "attn");
        for (const auto& [name, t] : params_.tensors) {
            params_.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        }
    }

    // Tables: "q"/"k" from gen_1d_rope_pe_vec over the query/key length,
    // "id" turning nothing, "" none.
    std::vector<float> run(bool with_context, const std::string& q_table, const std::string& k_table) {
        HelperGraph g(vx_test::helper_backend());
        const int64_t Lk    = with_context ? kLk : kLq;
        ggml_tensor* x      = g.f32(fixture_values("anima.attn.x", kQ * kLq, -1.0, 1.0), kQ, kLq, 1);
        ggml_tensor* ctx    = with_context ? g.f32(fixture_values("anima.attn.c", kC * kLk, -1.0, 1.0), kC, kLk, 1)
                                           : nullptr;
        auto table = [&](const std::string& kind, int64_t n) -> ggml_tensor* {
            if (kind.empty()) {
                return nullptr;
            }
            std::vector<float> v = Anima::gen_1d_rope_pe_vec(n, kHd, 10000.0f);
            if (kind == "id") {
                v = Anima::gen_1d_rope_pe_vec(1, kHd, 10000.0f); // position 0 only
                std::vector<float> rows;
                for (int64_t i = 0; i < n; i++) {
                    rows.insert(rows.end(), v.begin(), v.end());
                }
                v = rows;
            }
            return g.f32(v, 2, 2, kHd / 2, n);
        };
        ggml_tensor* y = attn_.forward(&g.rc, x, ctx, table(q_table, kLq), table(k_table, Lk));
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{kQ, kLq, 1, 1}));
        return g.run(y);
    }

    Anima::AnimaAttention attn_{kQ, kC, kHeads, kHd, "output_proj"};
    vx_test::BlockParams params_;
};

TEST_F(AnimaAttentionRotation, OneTableRotatesBothSides) {
    // Self-attention: query and key lengths agree, so either table fits both.
    const std::vector<float> both = run(false, "q", "q");
    EXPECT_TRUE(vx_test::near(run(false, "q", ""), both, 1e-6));
    EXPECT_TRUE(vx_test::near(run(false, "", "q"), both, 1e-6));
    EXPECT_FALSE(vx_test::near(run(false, "", ""), both, 1e-3)); // the rotation does change the result
}

TEST_F(AnimaAttentionRotation, UnrotatedPathMatchesTheIdentityRotation) {
    for (bool with_context : {false, true}) {
        SCOPED_TRACE(with_context ? "cross" : "self");
        EXPECT_TRUE(vx_test::near(run(with_context, "", ""), run(with_context, "id", "id"), 1e-5));
    }
}

} // namespace
