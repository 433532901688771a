// Views, activations, padding, constants, conversion and normalisation built
// with the ggml_ext_ helpers, computed on the CPU against torch references.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "core/graph/graph_helpers/helper_graph.h"

namespace {

using vx_test::HelperGraph;
using vx_test::near;
using vx_test::ref;

// Checks graph helpers by building small graphs in a HelperGraph and running them on the CPU.
// Expected values come either from reference arrays or from iota inputs, where an element equals
// its flat index, so a misplaced element shows where it came from. Since run allocates the whole
// context, a test that needs several results flattens and joins them into one output, and tests
// over a table of cases make a new HelperGraph for each. The row-count test at the end needs no
// graph, only a context and a back-end.
std::vector<float> iota(size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

TEST(GraphViews, SliceNegativeBoundsAndUnitExtent) {
    HelperGraph  g;
    ggml_tensor* x = g.f32(iota(30), 10, 3);
    ggml_tensor* unit = g.f32(iota(10), 10, 1);
    // Start 5 and end 2 would be refused on a longer axis; with extent 1 they have no effect.
    EXPECT_EQ(ggml_ext_slice(&g.rc, unit, 1, 5, 2, true), unit); // extent 1: returned as it is
    // Negative bounds count from the end of the axis: -2 and -1 on extent 10 become 8 and 9.
    ggml_tensor* s = ggml_ext_slice(&g.rc, x, 0, -2, -1, false);
    EXPECT_EQ(s->ne[0], 1);
    ggml_tensor* mid = ggml_ext_slice(&g.rc, x, 1, 1, 3, true);
    // s is a strided view with one value in every 10, so it needs ggml_cont before the reshape;
    // mid was requested as contiguous.
    ggml_tensor* both = ggml_concat(g.ctx(), ggml_reshape_1d(g.ctx(), ggml_cont(g.ctx(), s), 3),
                                    ggml_reshape_1d(g.ctx(), mid, 20), 0);
    const auto   out  = g.run(both);
    // [8, 9) of each of the three rows, then rows 1 and 2 whole.
    ASSERT_EQ(out.size(), 23u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), (std::vector<float>{8.0f, 18.0f, 28.0f}));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(out[3 + i], 10.0f + i);
    }
}

TEST(GraphViews, ChunkPermuteAndConcat) {
    HelperGraph  g;
    ggml_tensor* x      = g.f32(iota(24), 2, 3, 4);
    auto         chunks = ggml_ext_chunk(&g.rc, x, 2, 2, false);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(vx_test::extents(chunks[1]), (std::vector<int64_t>{2, 3, 2, 1}));
    // Zero parts give an empty list, not an abort.
    EXPECT_TRUE(ggml_ext_chunk(&g.rc, x, 0, 2).empty());

    ggml_tensor* p = ggml_ext_torch_permute(&g.rc, x, 0, 2, 1, 3); // swaps axes 1 and 2
    EXPECT_EQ(vx_test::extents(p), (std::vector<int64_t>{2, 4, 3, 1}));

    // Five parts concatenated as (((t0, t1), (t2, t3)), t4); the list keeps the result.
    std::vector<ggml_tensor*> parts;
    for (int i = 0; i < 5; ++i) {
        // Index 0 of the first axis picks the 12 even values from 0 to 22. The factor i + 1 then
        // marks each part, so a wrong order in the concatenation shows.
        parts.push_back(ggml_ext_slice(&g.rc, x, 0, 0, 1, true));
        parts.back() = ggml_scale(g.ctx(), ggml_reshape_1d(g.ctx(), parts.back(), 12), float(i + 1));
    }
    ggml_tensor* cat = ggml_ext_vec_concat(&g.rc, parts, 0);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0], cat);
    EXPECT_EQ(cat->ne[0], 60);
    ggml_tensor* both = ggml_concat(g.ctx(), ggml_reshape_1d(g.ctx(), ggml_cont(g.ctx(), p), 24),
                                    ggml_reshape_1d(g.ctx(), ggml_cont(g.ctx(), chunks[1]), 12), 0);
    const auto out = g.run(ggml_concat(g.ctx(), both, cat, 0));
    // permuted element (i0, i1=z, i2=y) = x(i0, y, z)
    for (int z = 0; z < 4; ++z) {
        for (int y = 0; y < 3; ++y) {
            for (int i0 = 0; i0 < 2; ++i0) {
                // The result has strides 1, 2 and 8 where x has 1, 2 and 6 with the last two axes
                // swapped. For i0 = 0, z = 3, y = 1, position 6 + 8 = 14 holds 2 + 18 = 20.
                EXPECT_EQ(out[i0 + 2 * z + 8 * y], float(i0 + 2 * y + 6 * z));
            }
        }
    }
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(out[24 + i], float(12 + i));
    }
    for (int part = 0; part < 5; ++part) {
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(out[36 + 12 * part + i], float(2 * i) * float(part + 1));
        }
    }
}

TEST(GraphViewsDeathTest, BrokenShapeContractsAbort) {
    struct Case {
        const char* what;
        void (*build)(GGMLRunnerContext*, ggml_tensor*);
    };
    // Each case breaks one condition on a 10 x 2 tensor: an empty range from 3 to 3, an end of 11
    // past extent 10, 10 values in 3 parts, and axis 1 named twice.
    const Case cases[] = {
        {"end > start", [](GGMLRunnerContext* c, ggml_tensor* x) { ggml_ext_slice(c, x, 0, 3, 3, false); }},
        {"end > start && end <= x->ne[dim]", [](GGMLRunnerContext* c, ggml_tensor* x) { ggml_ext_slice(c, x, 0, 2, 11, false); }},
        {"x->ne[dim] % num == 0", [](GGMLRunnerContext* c, ggml_tensor* x) { ggml_ext_chunk(c, x, 3, 0); }},
        {"Invalid permute input", [](GGMLRunnerContext* c, ggml_tensor* x) { ggml_ext_torch_permute(c, x, 0, 1, 1, 3); }},
    };
    for (const Case& c : cases) {
        // The graph is built inside the statement, hence in the child process that aborts.
        // HasSubstr compares literally, whereas a plain string would be read as a regular
        // expression, in which the brackets of x->ne[dim] have a meaning of their own.
        EXPECT_DEATH(
            {
                HelperGraph g;
                c.build(&g.rc, g.f32(iota(20), 10, 2));
            },
            testing::HasSubstr(c.what))
            << c.what;
    }
}

TEST(GraphActivations, MatchTorch) {
    const auto& x = ref("act.x"); // torch (3, 10) -> ne [10, 3]
    struct Case {
        const char* name;
        ggml_tensor* (*build)(GGMLRunnerContext*, ggml_tensor*);
        double tol;
    };
    const Case cases[] = {
        // The tensor library evaluates GELU through a half-precision table.
        {"act.gelu", [](GGMLRunnerContext* c, ggml_tensor* t) { return ggml_ext_gelu(c, t); }, 2e-3},
        {"act.gelu_quick", [](GGMLRunnerContext* c, ggml_tensor* t) { return ggml_ext_gelu_quick(c, t, true); }, 2e-3},
        {"act.swiglu_first", [](GGMLRunnerContext* c, ggml_tensor* t) { return ggml_ext_silu_act(c, t, true); }, 1e-5},
        {"act.swiglu_second", [](GGMLRunnerContext* c, ggml_tensor* t) { return ggml_ext_silu_act(c, t, false); }, 1e-5},
        {"act.situ", [](GGMLRunnerContext* c, ggml_tensor* t) { return ggml_ext_situ(c, t); }, 1e-5},
        {"act.situ", [](GGMLRunnerContext* c, ggml_tensor* t) {
             // Both situ cases share one reference, so passing the halves [0, 5) and [5, 10) as
             // value and gate must equal passing the whole row of 10.
             ggml_tensor* a = ggml_ext_slice(c, t, 0, 0, 5, false); // a strided view and a separate gate
             return ggml_ext_situ(c, ggml_cont(c->ggml_ctx, a), ggml_ext_slice(c, t, 0, 5, 10, true));
         }, 1e-5},
    };
    for (const Case& c : cases) {
        HelperGraph g(vx_test::helper_backend());
        EXPECT_TRUE(near(g.run(c.build(&g.rc, g.f32(x, 10, 3))), ref(c.name), c.tol)) << c.name;
    }
}

TEST(GraphNormalisation, LayerAndGroupNormMatchTorch) {
    {
        HelperGraph  g;
        ggml_tensor* x = g.f32(ref("layer_norm.x"), 8, 3, 2);
        // Weight and bias hold one value for each of the 8 positions of the first axis, the one
        // being normalised.
        ggml_tensor* w = g.f32(ref("layer_norm.w"), 8);
        ggml_tensor* b = g.f32(ref("layer_norm.b"), 8);
        EXPECT_TRUE(near(g.run(ggml_ext_layer_norm(&g.rc, x, w, b)), ref("layer_norm.y"), 1e-5));
    }
    {
        // A bias without a weight applies neither.
        HelperGraph  g;
        ggml_tensor* x = g.f32(ref("layer_norm.x"), 8, 3, 2);
        ggml_tensor* b = g.f32(ref("layer_norm.b"), 8);
        EXPECT_TRUE(near(g.run(ggml_ext_layer_norm(&g.rc, x, nullptr, b)), ref("layer_norm.y_plain"), 1e-5));
    }
    {
        HelperGraph  g;
        ggml_tensor* x = g.f32(ref("group_norm.x"), 5, 4, 6, 2);
        ggml_tensor* w = g.f32(ref("group_norm.w"), 6);
        ggml_tensor* b = g.f32(ref("group_norm.b"), 6);
        // The 6 channels of the third axis form 3 groups of 2. w and b still hold one value per
        // channel and have to be broadcast over the 5 x 4 plane.
        EXPECT_TRUE(near(g.run(ggml_ext_group_norm(&g.rc, x, w, b, 3, 1e-6f)), ref("group_norm.y"), 1e-5));
    }
}

TEST(GraphPadding, CircularAndZeroMatchNumpy) {
    struct Case {
        const char* name;
        int         lp[4], rp[4];
        bool        cx, cy;
        ggml_backend_t backend;
    };
    // numpy (2, 3, 4, 5) -> ne [5, 4, 3, 2]
    const Case cases[] = {
        {"pad.circular_y", {2, 1, 0, 0}, {1, 2, 0, 0}, false, true, nullptr},
        {"pad.circular_xy", {2, 1, 0, 0}, {1, 2, 0, 0}, true, true, nullptr},
        {"pad.zero", {2, 1, 1, 0}, {1, 2, 0, 1}, false, false, nullptr},
        {"pad.zero", {2, 1, 1, 0}, {1, 2, 0, 1}, false, false, vx_test::helper_backend()},
    };
    for (const Case& c : cases) {
        HelperGraph  g(c.backend);
        ggml_tensor* x = g.f32(ref("pad.x"), 5, 4, 3, 2);
        // lp and rp are in ne order: 2 before and 1 after widen the first axis from 5 to 8, 1
        // before and 2 after the second from 4 to 7. The zero case runs with and without a
        // back-end in the context, against the same reference.
        ggml_tensor* p = ggml_ext_pad_ext(&g.rc, x, c.lp[0], c.rp[0], c.lp[1], c.rp[1], c.lp[2], c.rp[2], c.lp[3],
                                          c.rp[3], c.cx, c.cy);
        // Padding only copies values or writes zeros, so the match must be exact.
        EXPECT_TRUE(near(g.run(p), ref(c.name), 0.0)) << c.name;
    }
    HelperGraph  g;
    ggml_tensor* x = g.f32(ref("pad.x"), 5, 4, 3, 2);
    // Zero widths return the input tensor itself, even with circular wrapping asked for.
    EXPECT_EQ(ggml_ext_pad(&g.rc, x, 0, 0, 0, 0, false, true), x);
}

TEST(GraphConstants, FullCastRepeatScaleAndTimesteps) {
    HelperGraph  g;
    ggml_tensor* full  = ggml_ext_full(&g.rc, 2.5f, 3, 2, 1, 1);
    ggml_tensor* zeros = ggml_ext_zeros_like(&g.rc, full);
    // These values are exact in half precision, which lets the comparison below use a tolerance of
    // 0.
    ggml_tensor* half  = g.input(GGML_TYPE_F16, {1.5f, -2.0f, 0.25f, 8.0f, 3.0f, -0.5f}, 3, 2);
    ggml_tensor* cast  = ggml_ext_cast_f32(&g.rc, half);
    EXPECT_EQ(cast->type, GGML_TYPE_F32);
    EXPECT_EQ(vx_test::extents(cast), vx_test::extents(half));
    // A transposed view is copied before it is converted.
    ggml_tensor* tcast = ggml_ext_cast_f32(&g.rc, ggml_transpose(g.ctx(), half));
    ggml_tensor* rep   = ggml_ext_repeat(&g.rc, g.f32({1.0f, 2.0f, 3.0f}, 3), full);
    ggml_tensor* sc    = ggml_ext_scale(&g.rc, ggml_transpose(g.ctx(), cast), -2.0f);
    ggml_tensor* ts    = ggml_ext_timestep_embedding(&g.rc, g.f32(ref("timestep.t"), 3), 16, 10000, 1000.0f);
    std::vector<ggml_tensor*> all = {full,
                                     zeros,
                                     cast,
                                     tcast,
                                     rep,
                                     ggml_cont(g.ctx(), sc),
                                     ggml_ext_ones(&g.rc, 2, 1, 1, 1)};
    // All parts become one-dimensional so that they can be joined along axis 0; reshaping needs
    // contiguous data, hence the ggml_cont around sc.
    for (ggml_tensor*& t : all) {
        t = ggml_reshape_1d(g.ctx(), t, ggml_nelements(t));
    }
    // The embedding, 3 timesteps of 16 values, goes last so that the 38 exact values can be split
    // off and it can have a looser tolerance.
    const auto out = g.run(ggml_concat(g.ctx(), ggml_ext_vec_concat(&g.rc, all, 0),
                                       ggml_reshape_1d(g.ctx(), ts, 48), 0));
    const std::vector<float> want = {2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f,           // full
                                     0, 0, 0, 0, 0, 0,                             // zeros_like
                                     1.5f, -2.0f, 0.25f, 8.0f, 3.0f, -0.5f,        // cast
                                     1.5f, 8.0f, -2.0f, 3.0f, 0.25f, -0.5f,        // cast of the transpose
                                     1, 2, 3, 1, 2, 3,                             // repeat
                                     -3.0f, -16.0f, 4.0f, -6.0f, -0.5f, 1.0f,      // scale of the transpose
                                     1, 1};                                        // ones
    ASSERT_EQ(out.size(), want.size() + 48);
    EXPECT_TRUE(near(std::vector<float>(out.begin(), out.begin() + want.size()), want, 0.0));
    EXPECT_TRUE(near(std::vector<float>(out.begin() + want.size(), out.end()), ref("timestep.y"), 2e-4));
}

TEST(GraphBufferRows, BackEndLimitOrTheContextOverride) {
    GGMLRunnerContext rc;
    rc.max_buffer_size_override = 10000;
    EXPECT_EQ(ggml_ext_rows_per_buffer(&rc, 100), 0); // no back-end: nothing to plan for

    rc.backend = vx_test::helper_backend();
    const size_t alignment = ggml_backend_get_alignment(rc.backend);
    // Both accepted alignments round 10000 down to 9984 (312 * 32 or 156 * 64), so the row counts
    // below hold for either.
    ASSERT_TRUE(alignment == 32 || alignment == 64) << alignment;
    struct Case {
        size_t override_bytes, row_bytes;
        int64_t rows;
    };
    // The count is usable bytes over row bytes, rounded down but at least 1: 9984 / 100 gives 99,
    // where the full 10000 would give 100.
    const std::vector<Case> cases = {
        {10000, 100, 99},  // 9984 usable bytes: whole alignment units only
        {10000, 9984, 1},
        {10000, 20000, 1}, // a row larger than the buffer still makes progress
        {16, 4, 1},        // less than one alignment unit
    };
    for (const Case& c : cases) {
        rc.max_buffer_size_override = c.override_bytes;
        EXPECT_EQ(ggml_ext_rows_per_buffer(&rc, c.row_bytes), c.rows) << c.override_bytes << " " << c.row_bytes;
    }
    // An override of 0 leaves the back-end's own limit in force.
    rc.max_buffer_size_override = 0; // the CPU reports no limit
    EXPECT_GT(ggml_ext_rows_per_buffer(&rc, size_t(1) << 30), int64_t(1) << 30);
}

} // namespace
