// CPU kernels of the rotary embedding: documented examples, agreement with a
// plain transcription on random shapes, and the fused RMS_NORM -> MUL -> rope
// run equal to the unfused graph, for every instruction set.
#include "kernel_fixture.h"

#include "core/cpu/rope.h"
#include "ggml-backend-impl.h"
#include "ggml-ext-plan-impl.h"

#include <cmath>

using namespace vx_test;

namespace {

// Looks up one element through the byte strides of `t` in a copy of the underlying buffer, so a
// permuted view reads the right values from its base's data. Dividing by the float size assumes an
// F32 tensor whose data begin at the start of `base`.
float read(const ggml_tensor* t, const std::vector<float>& base, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return base[(i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]) / sizeof(float)];
}

// `eps` counts only when `weight` is filled: a default `Norm{}` makes the reference skip both the
// normalisation and the weighting.
struct Norm {
    float              eps = 0.0f;
    std::vector<float> weight; // empty: no normalisation
};

// Output row S = (b * A1 + h) * A2 + i holds head h at position i.
std::vector<float> reference(const ggml_tensor* x, const std::vector<float>& xv, const ggml_tensor* pe,
                             const std::vector<float>& pv, bool interleaved, const Norm& norm) {
    const int64_t      d = x->ne[0], a1 = x->ne[1], a2 = x->ne[2], a3 = x->ne[3], pairs = pe->ne[2];
    std::vector<float> out(static_cast<size_t>(d * a1 * a2 * a3));
    for (int64_t s = 0; s < a1 * a2 * a3; ++s) {
        // Inverts the row formula above. With 3 heads and 7 positions, row 30 gives position 2,
        // head 1 and batch 1, and (1 * 3 + 1) * 7 + 2 is 30 again.
        const int64_t      i = s % a2, h = (s / a2) % a1, b = s / (a1 * a2);
        std::vector<float> v(d);
        for (int64_t k = 0; k < d; ++k) {
            v[k] = read(x, xv, k, h, i, b);
        }
        if (!norm.weight.empty()) {
            double sum = 0.0;
            for (float e : v) {
                // The square is rounded to float before it joins the double sum.
                sum += static_cast<double>(e * e);
            }
            const float mean = static_cast<float>(sum / static_cast<double>(d));
            const float inv  = 1.0f / sqrtf(norm.eps + mean);
            for (int64_t k = 0; k < d; ++k) {
                // The inverse root is applied before the weight, the order in which the separate
                // RMS_NORM and MUL nodes work; the other order could round differently.
                v[k] = (inv * v[k]) * norm.weight[k];
            }
        }
        float* o = out.data() + s * d;
        // Values beyond the rotated pairs are copied, but from `v`, so they carry the
        // normalisation when there is one. With d 8 and 2 pairs these are values 4 to 7.
        for (int64_t k = 2 * pairs; k < d; ++k) {
            o[k] = v[k];
        }
        for (int64_t p = 0; p < pairs; ++p) {
            // The 2x2 matrix depends on the pair and the position only, so heads and batches share
            // it. The first index runs fastest in memory: m(1, 0) is the second float of the four.
            auto m = [&](int a, int bb) { return read(pe, pv, a, bb, p, i); };
            if (interleaved) {
                const float u = v[2 * p], w = v[2 * p + 1];
                o[2 * p]     = std::fma(u, m(0, 0), w * m(1, 0));
                o[2 * p + 1] = std::fma(u, m(0, 1), w * m(1, 1));
            } else {
                // The partner lies `pairs` values away, not d / 2: with d 300 and 100 pairs, value
                // 0 turns with value 100, and values 200 to 299 are copied. Only m(0, 0) and m(0,
                // 1) are read here, whereas the interleaved branch uses all four entries, so with
                // random matrices the two layouts differ in more than the order of values.
                const float u = v[p], w = v[p + pairs];
                o[p]         = std::fma(u, m(0, 0), w * -m(0, 1));
                o[p + pairs] = std::fma(u, m(0, 1), w * m(0, 0));
            }
        }
    }
    return out;
}

ggml_tensor* rope_node(KernelGraph& g, ggml_tensor* x, ggml_tensor* pe, bool interleaved) {
    VXRopeAttributes a      = {interleaved ? 1 : 0};
    ggml_tensor*     srcs[] = {x, pe};
    return ggml_ext_op_create(g.ctx(), vx_ggml_rope_op(), srcs, 2, &a);
}

using RopeTest = IsaTest;

// One head at one position, small enough to follow by hand: pair 0 turns by theta while pair 1
// must come through exactly.
TEST_P(RopeTest, HalfSplitTurnsUnitVector) {
    KernelGraph  g;
    ggml_tensor* x    = g.tensor(GGML_TYPE_F32, 4, 1, 1, 1);
    ggml_tensor* pe   = g.tensor(GGML_TYPE_F32, 2, 2, 2, 1);
    ggml_tensor* node = rope_node(g, x, pe, false);
    ASSERT_NE(node, nullptr);
    g.finish(node);
    const float theta = 0.3f;
    // pair 0: m(0,0) = cos, m(1,0) = -sin, m(0,1) = sin, m(1,1) = cos; pair 1 the identity
    KernelGraph::set(pe, std::vector<float>{cosf(theta), -sinf(theta), sinf(theta), cosf(theta), 1, 0, 0, 1});
    // In the half split, pair 0 is values 0 and 2, the unit vector (1, 0), and pair 1 is values 1
    // and 3, that is 5 and 7.
    KernelGraph::set(x, std::vector<float>{1, 5, 0, 7});
    ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);
    const std::vector<float> y = KernelGraph::get<float>(node);
    EXPECT_FLOAT_EQ(y[0], cosf(theta));
    EXPECT_FLOAT_EQ(y[2], sinf(theta));
    EXPECT_EQ(y[1], 5.0f);
    EXPECT_EQ(y[3], 7.0f);
}

// A case must keep 2 * pairs within d, since the reference indexes its row up to value 2 * pairs -
// 1.
struct RopeCase {
    int64_t d, a1, a2, a3, pairs;
    bool    interleaved;
    bool    x_permuted; // x is a permuted view (positions and heads swapped in memory)
};

TEST_P(RopeTest, RandomShapesMatchReference) {
    std::mt19937   rng(51);
    const RopeCase cases[] = {
        {8, 3, 5, 1, 2, true, false},    // last four values copied unchanged
        {8, 3, 5, 1, 4, false, false},
        {128, 3, 7, 2, 64, true, false},
        {128, 3, 7, 2, 64, false, true},
        {300, 2, 3, 1, 150, true, false}, // more than one chunk of pairs
        {300, 2, 3, 1, 100, false, true},
        {6, 70, 2, 1, 3, true, false},    // more heads than one group
    };
    for (const RopeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.d << " heads " << c.a1 << " positions " << c.a2 << " pairs "
                                        << c.pairs << " interleaved " << c.interleaved);
        KernelGraph  g;
        // The base swaps heads and positions so that the permuted `x` has the same logical shape
        // as in the plain cases. With d 128, 3 heads and 7 positions, head 1 at position 2 starts
        // at float (1 * 7 + 2) * 128 = 1152 of the base.
        ggml_tensor* base = c.x_permuted ? g.tensor(GGML_TYPE_F32, c.d, c.a2, c.a1, c.a3)
                                         : g.tensor(GGML_TYPE_F32, c.d, c.a1, c.a2, c.a3);
        ggml_tensor* x    = c.x_permuted ? ggml_permute(g.ctx(), base, 0, 2, 1, 3) : base;
        ggml_tensor* pe   = g.tensor(GGML_TYPE_F32, 2, 2, c.pairs, c.a2);
        ggml_tensor* node = rope_node(g, x, pe, c.interleaved);
        ASSERT_NE(node, nullptr);
        g.finish(node);
        const std::vector<float> xv = random_floats(rng, ggml_nelements(base), -3.0f, 3.0f);
        const std::vector<float> pv = random_floats(rng, ggml_nelements(pe));
        // The view has no data of its own, so the values go in through the base, in the base's
        // memory order.
        KernelGraph::set(base, xv);
        KernelGraph::set(pe, pv);
        ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);
        EXPECT_TRUE(near_relative(KernelGraph::get<float>(node), reference(x, xv, pe, pv, c.interleaved, Norm{}), 1e-6));
    }
}

// RMS_NORM -> MUL by a weight vector -> rope, planned with fusion: one step
// of the fused kernel, equal bit for bit to the graph computed node by node.
TEST_P(RopeTest, FusedNormEqualsUnfused) {
    for (bool interleaved : {true, false}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "half split");
        // 40 pairs cover 80 of the 96 values; the other 16 are not rotated but still need the norm
        // and the weight, which a fused kernel must apply to them too.
        const int64_t d = 96, heads = 5, positions = 9, pairs = 40;
        const float   eps = 1e-6f;
        KernelGraph   g;
        ggml_tensor*  x      = g.tensor(GGML_TYPE_F32, d, heads, positions, 1);
        ggml_tensor*  weight = g.tensor(GGML_TYPE_F32, d);
        ggml_tensor*  pe     = g.tensor(GGML_TYPE_F32, 2, 2, pairs, positions);
        ggml_tensor*  normed = ggml_rms_norm(g.ctx(), x, eps);
        ggml_tensor*  scaled = ggml_mul(g.ctx(), normed, weight);
        ggml_tensor*  node   = rope_node(g, scaled, pe, interleaved);
        ASSERT_NE(node, nullptr);
        g.finish(node);
        std::mt19937             rng(interleaved ? 61 : 62);
        const std::vector<float> xv = random_floats(rng, ggml_nelements(x), -3.0f, 3.0f);
        const std::vector<float> wv = random_floats(rng, d, 0.5f, 1.5f);
        const std::vector<float> pv = random_floats(rng, ggml_nelements(pe));
        KernelGraph::set(x, xv);
        KernelGraph::set(weight, wv);
        KernelGraph::set(pe, pv);

        ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS); // no fusion without optimise params
        const std::vector<float> unfused = KernelGraph::get<float>(node);
        // Ties the unfused result to the reference first, so that the bit comparison below is
        // against values already checked.
        EXPECT_TRUE(near_relative(unfused, reference(x, xv, pe, pv, interleaved, Norm{eps, wv}), 1e-6));

        // Clears the first result; otherwise a plan that wrote nothing would still pass the bit
        // comparison.
        ggml_backend_tensor_memset(node, 0, 0, ggml_nbytes(node));
        ggml_backend_graph_optimize_params params = {[](void*, ggml_tensor*, ggml_tensor*) {}, nullptr, nullptr};
        ggml_ext_plan* plan = ggml_ext_plan_create(kernel_backend(), g.graph(), &params, true);
        ASSERT_NE(plan, nullptr);
        // Stops the test here if the count is wrong, because the next checks index step 0.
        ASSERT_EQ(plan->steps.size(), 1u);
        EXPECT_EQ(plan->steps[0].nodes.size(), 3u);
        // The node count and the kernel name prove that the fused path ran; equal bits alone would
        // also come from a plan that fused nothing.
        EXPECT_EQ(plan->steps[0].kernel->name, "vx.rms_norm_mul_rope.cpu.v1");
        EXPECT_EQ(ggml_ext_plan_compute(plan, g.graph()), GGML_STATUS_SUCCESS);
        ggml_ext_plan_free(plan);
        EXPECT_TRUE(same_bits(KernelGraph::get<float>(node), unfused));
    }
}

// Only the matcher is called and nothing is computed, so the tensors are never given values. The
// expected 3 is the number of nodes in the run, and 0 means no match.
TEST(RopeFusionMatch, WantsAWeightVectorReadByTheRope) {
    KernelGraph  g;
    ggml_tensor* x      = g.tensor(GGML_TYPE_F32, 8, 2, 3, 1);
    ggml_tensor* pe     = g.tensor(GGML_TYPE_F32, 2, 2, 4, 3);
    ggml_tensor* normed = ggml_rms_norm(g.ctx(), x, 1e-5f);

    struct Case {
        const char*  what;
        ggml_tensor* weight;
        int          expected;
    };
    // The 8 x 2 weight is a valid MUL operand, repeated over the 3 positions, but it holds
    // different values for each head, so the run must not be fused.
    for (const Case& c : {Case{"weight vector", g.tensor(GGML_TYPE_F32, 8), 3},
                          Case{"weight per row", g.tensor(GGML_TYPE_F32, 8, 2), 0}}) {
        SCOPED_TRACE(c.what);
        // Each case builds its own graph, which keeps the shared norm at node 0, the MUL at node 1
        // and the rope at node 2.
        ggml_cgraph* graph  = ggml_new_graph(g.ctx());
        ggml_tensor* scaled = ggml_mul(g.ctx(), normed, c.weight);
        ggml_tensor* node   = rope_node(g, scaled, pe, true);
        ASSERT_NE(node, nullptr);
        ggml_build_forward_expand(graph, node);
        ASSERT_EQ(ggml_graph_n_nodes(graph), 3);
        EXPECT_EQ(vx_cpu::rope_fusion_match(nullptr, graph, 0, nullptr), c.expected);
        // Starting at the MUL must find nothing, even with the weight that matches from node 0.
        EXPECT_EQ(vx_cpu::rope_fusion_match(nullptr, graph, 1, nullptr), 0);
    }
}

// Covers the `TEST_P` cases only; the matcher test above is a plain `TEST` and runs once.
VX_INSTANTIATE_ISA_TESTS(RopeTest);

} // namespace
