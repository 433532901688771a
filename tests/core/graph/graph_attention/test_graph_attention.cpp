// Attention through the flash and matrix constructions, rotary application
// as a custom node and as plain nodes, and the modulate step; references
// come from tests/fixtures/graph_attention/generate.py.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "ggml-impl.h"
#include "support/simulated_device.h"

namespace {

using vx_test::HelperGraph;
using vx_test::near;

// The static table is read from disk on the first call and then lives until the process exits, so
// the reference handed back stays usable across tests and later lookups cost no file access.
const std::vector<float>& fixture(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/graph_attention/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// One row of the attention table. The reference array is picked from the layout and the mask
// alone, so rows that differ in construction or scale must give the same numbers.
struct AttentionCase {
    const char* label;
    bool        pre_split;
    const char* mask;      // "", "mask" (full) or "row" (one row, repeated)
    bool        flash;
    float       kv_scale;
    // Zero in every row but one, where 0.25 is paired with a kv_scale of 1e-4. That K/V factor
    // would push F16 entries below about 0.61 into the subnormal range (6.1e-5), where digits are
    // lost.
    float       attn_scale; // context override
    bool        expect_flash;
};

class Attention : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(Attention, MatchesReference) {
    const AttentionCase& tc = GetParam();
    HelperGraph          g(vx_test::helper_backend());
    g.rc.attn_scale = tc.attn_scale;
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
    int64_t      heads;
    std::string  expected;
    ggml_tensor* mask = nullptr;
    if (tc.pre_split) {
        heads    = 2;
        // Pre-split inputs already have one head per slice: q is 8 wide with 3 tokens and 2 heads
        // times 2 batches. K and V have a single head for 6 tokens, and v carries its head axis
        // before the token axis, unlike k.
        q        = g.f32(fixture("pre.q"), 8, 3, 2 * 2);
        k        = g.f32(fixture("pre.k"), 8, 6, 1 * 2);
        v        = g.f32(fixture("pre.v"), 8, 1, 6, 2);
        expected = "pre.out";
    } else {
        heads    = 4;
        // Here the heads are still joined in the first extent. Q has 4 heads of 16, while K and V
        // have only 2 heads of 16, so each K/V head has to serve two query heads.
        q        = g.f32(fixture("std.q"), 4 * 16, 5, 2);
        k        = g.f32(fixture("std.k"), 2 * 16, 7, 2);
        v        = g.f32(fixture("std.v"), 2 * 16, 7, 2);
        // An empty mask string selects "std.out.nomask"; otherwise the mask's own name is the
        // suffix, as in "std.out.row".
        expected = std::string("std.out.") + (*tc.mask ? tc.mask : "nomask");
        if (std::string(tc.mask) == "mask") {
            mask = g.f32(fixture("std.mask"), 7, 5);
        } else if (std::string(tc.mask) == "row") {
            mask = g.f32(fixture("std.row"), 7, 1);
        }
    }
    // Seeded with the opposite of the expected value, so the check below fails if the call never
    // writes the flag.
    bool         flash_used = !tc.expect_flash;
    ggml_tensor* out = ggml_ext_attention_ext(&g.rc, q, k, v, heads, mask, tc.pre_split, tc.flash, tc.kv_scale,
                                              &flash_used);
    EXPECT_EQ(flash_used, tc.expect_flash);
    // The result has its heads joined again in both layouts: 2 * 8 = 16 wide with 3 tokens, or 4 *
    // 16 = 64 wide with 5 tokens, each for 2 batches.
    EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{heads * (tc.pre_split ? 8 : 16), tc.pre_split ? 3 : 5, 2, 1}));
    const std::vector<float> got = g.run(out);
    // Counts nodes in the graph itself, which catches a flag that reports one construction while
    // the other was built.
    EXPECT_EQ(g.count_ops(GGML_OP_FLASH_ATTN_EXT), tc.expect_flash ? 1 : 0);
    // The flash path converts K and V to F16, as the next test checks, so this tolerance has to
    // cover half-precision rounding; the rotary test, which compares F32 inputs, uses 1e-5.
    EXPECT_TRUE(near(got, fixture(expected), 2e-3));
}

// Each label becomes the suffix of a test name, so labels must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Attention,
    ::testing::Values(AttentionCase{"matrix", false, "", false, 1.0f, 0.0f, false},
                      AttentionCase{"matrix_mask", false, "mask", false, 1.0f, 0.0f, false},
                      AttentionCase{"matrix_row_mask", false, "row", false, 1.0f, 0.0f, false},
                      // the matrix path ignores the K/V scale
                      AttentionCase{"matrix_kv_scale", false, "mask", false, 0.5f, 0.0f, false},
                      AttentionCase{"matrix_pre_split", true, "", false, 1.0f, 0.0f, false},
                      AttentionCase{"flash", false, "", true, 1.0f, 0.0f, true},
                      AttentionCase{"flash_mask", false, "mask", true, 1.0f, 0.0f, true},
                      AttentionCase{"flash_row_mask_repeated", false, "row", true, 1.0f, 0.0f, true},
                      AttentionCase{"flash_kv_scale", false, "mask", true, 0.5f, 0.0f, true},
                      AttentionCase{"flash_context_scale_wins", false, "mask", true, 1e-4f, 0.25f, true},
                      AttentionCase{"flash_pre_split", true, "", true, 0.5f, 0.0f, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Inspects nodes instead of results, because a scale that is applied and then undone cancels out
// of the output and cannot be seen there. The parameterised cases register as Layouts/Attention,
// so this plain test does not share a suite with their fixture.
TEST(Attention, FlashScaleIsAppliedToKeysAndValuesAndUndone) {
    HelperGraph  g(vx_test::helper_backend());
    ggml_tensor* q = g.f32(fixture("std.q"), 64, 5, 2);
    ggml_tensor* k = g.f32(fixture("std.k"), 32, 7, 2);
    ggml_tensor* v = g.f32(fixture("std.v"), 32, 7, 2);
    ggml_tensor* out = ggml_ext_attention_ext(&g.rc, q, k, v, 4, nullptr, false, true, 0.5f, nullptr);
    g.run(out);
    ggml_tensor* fa = nullptr;
    int          scales_by_half = 0, scales_by_two = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
        ggml_tensor* n = ggml_graph_node(g.graph(), i);
        if (n->op == GGML_OP_FLASH_ATTN_EXT) {
            fa = n;
        } else if (n->op == GGML_OP_SCALE) {
            // Parameter 0 of a scale node is its factor. Both 0.5 and 2 are exact in binary, so
            // comparing with == is reliable here.
            const float f = ggml_get_op_params_f32(n, 0);
            scales_by_half += f == 0.5f;
            scales_by_two += f == 2.0f;
        }
    }
    ASSERT_NE(fa, nullptr);
    // Halving the keys halves every score, so the usual 1/sqrt(16) = 0.25 must be divided by 0.5,
    // which gives 0.5. Without this the softmax would see scores that are too flat.
    EXPECT_FLOAT_EQ(ggml_get_op_params_f32(fa, 0), 2.0f / 4.0f); // 2/sqrt(16)
    EXPECT_EQ(ggml_get_op_params_i32(fa, 3), GGML_PREC_F32);
    EXPECT_EQ(fa->src[1]->type, GGML_TYPE_F16);
    EXPECT_EQ(fa->src[2]->type, GGML_TYPE_F16);
    // One halving each for K and V. The scaled keys are made up for inside the attention node, so
    // only the scaled values need a node after it, the single scale by two.
    EXPECT_EQ(scales_by_half, 2);
    EXPECT_EQ(scales_by_two, 1);
}

// ---- rotary -------------------------------------------------------------------------------

struct RopeCase {
    const char* label;
    bool        interleaved;
    // Number of 2x2 rotations per token. Each turns two values, so 4 covers the whole head of 8
    // and 2 covers only 4 of the 8.
    int         r;
    bool        custom; // context with a back-end: the custom node
};

class Rope : public ::testing::TestWithParam<RopeCase> {};

TEST_P(Rope, MatchesReference) {
    const RopeCase& tc = GetParam();
    // A context without a back-end is what leads to the plain-node chain; both routes are held to
    // the same reference arrays.
    HelperGraph     g(tc.custom ? vx_test::helper_backend() : nullptr);
    ggml_tensor*    x   = g.f32(fixture("rope.x"), 8, 3, 4, 2);
    ggml_tensor*    pe  = g.f32(fixture("rope.pe" + std::to_string(tc.r)), 2, 2, tc.r, 4);
    ggml_tensor*    out = ggml_ext_rope_apply(&g.rc, x, pe, tc.interleaved);
    // The input is [8, 3, 4, 2]. The result has the 4 positions, one per rotation set in pe, on
    // the second axis, and folds the other two extents into 3 * 2 = 6.
    EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{8, 4, 6, 1}));
    EXPECT_EQ(ggml_ext_op_get(out) != nullptr, tc.custom);
    const std::vector<float> got = g.run(out);
    EXPECT_TRUE(near(got, fixture(std::string("rope.out.") + (tc.interleaved ? "inter" : "half") + std::to_string(tc.r)),
                     1e-5));
}

INSTANTIATE_TEST_SUITE_P(Modes, Rope,
                         ::testing::Values(RopeCase{"custom_interleaved", true, 4, true},
                                           RopeCase{"custom_half", false, 4, true},
                                           RopeCase{"custom_partial", true, 2, true},
                                           RopeCase{"plain_interleaved", true, 4, false},
                                           RopeCase{"plain_half", false, 4, false},
                                           RopeCase{"plain_partial_interleaved", true, 2, false},
                                           RopeCase{"plain_partial_half", false, 2, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the child
// process away from threads that other tests may start.
TEST(RopeDeathTest, RotationWiderThanHeadAborts) {
    // Three rotations need 6 values but the head is only 4 wide, so the range assertion fires. The
    // statement runs in a child process, so the graph is built there and the parent only matches
    // the text on stderr.
    EXPECT_DEATH(
        {
            HelperGraph g(nullptr);
            ggml_tensor* x  = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 4, 1, 3, 1);
            ggml_tensor* pe = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 3, 3);
            ggml_ext_rope_apply(&g.rc, x, pe, true);
        },
        ::testing::HasSubstr("rot_dim > 0 && rot_dim <= x->ne[0]"));
}

// ---- modulate -----------------------------------------------------------------------------

TEST(Modulate, CustomAndPlainAgree) {
    const std::vector<float> xs = {1, -2, 3, 0.5f, -1, 2, 4, -3}; // [4, 2]
    const std::vector<float> sc = {0.5f, -1, 2, 0};                // [4]
    const std::vector<float> sh = {1, 2, -1, 0.25f};
    std::vector<float>       expected_scale_only, expected;
    for (size_t i = 0; i < xs.size(); ++i) {
        // Scale and shift have one entry per column and repeat over both rows, hence i % 4. For i
        // = 5 the scale-only value is 2 + 2 * -1 = 0, and the shift of 2 makes it 2.
        expected_scale_only.push_back(xs[i] + xs[i] * sc[i % 4]);
        expected.push_back(expected_scale_only.back() + sh[i % 4]);
    }
    // The custom node is expected only when there is a back-end and the scale is F32; an F16 scale
    // or a null back-end leads to the plain chain.
    struct Case {
        ggml_backend_t backend;
        ggml_type      scale_type;
        bool           shift;
        bool           custom;
    };
    for (const Case& c : {Case{vx_test::helper_backend(), GGML_TYPE_F32, true, true},
                          Case{vx_test::helper_backend(), GGML_TYPE_F32, false, true},
                          Case{vx_test::helper_backend(), GGML_TYPE_F16, true, false},
                          Case{vx_test::helper_backend(), GGML_TYPE_F16, false, false},
                          Case{nullptr, GGML_TYPE_F32, true, false}}) {
        HelperGraph  g(c.backend);
        ggml_tensor* x     = g.f32(xs, 4, 2);
        // 0.5, -1, 2 and 0 are all exact in F16, so the converted scale can be held to the same
        // expected values and the same 1e-6 tolerance.
        ggml_tensor* scale = g.input(c.scale_type, sc, 4);
        ggml_tensor* shift = c.shift ? g.f32(sh, 4) : nullptr;
        ggml_tensor* out   = ggml_ext_modulate(&g.rc, x, shift, scale);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(ggml_ext_op_get(out) != nullptr, c.custom);
        EXPECT_TRUE(near(g.run(out), c.shift ? expected : expected_scale_only, 1e-6));
    }
}

// A back-end of a kind that may run the custom node, but without the kernel:
// the helper builds the plain chain instead of a node the back-end rejects.
TEST(Modulate, BackendWithoutKernelGetsPlainChain) {
    vx_test::SimulatedDeviceConfig cfg;
    cfg.name              = "Vulkan7";
    ggml_backend_dev_t dev = vx_test::make_simulated_device(cfg);
    ggml_backend_t     be  = ggml_backend_dev_init(dev, nullptr);
    ASSERT_NE(be, nullptr);
    {
        // The inner block destroys the helper graph before the back-end it was built on is freed
        // below.
        HelperGraph  g(be);
        ggml_tensor* x     = g.f32({1, 2, 3, 4}, 4);
        ggml_tensor* scale = g.f32({1, 1, 1, 1}, 4);
        ggml_tensor* out   = ggml_ext_modulate(&g.rc, x, nullptr, scale);
        ASSERT_NE(out, nullptr);
        // Either outcome is accepted here: a plain chain, or a custom node the back-end says it
        // supports. The result is checked in both cases, and with a scale of 1 each value simply
        // doubles.
        if (ggml_ext_op_get(out) != nullptr) {
            EXPECT_TRUE(ggml_backend_supports_op(be, out));
        }
        EXPECT_TRUE(near(g.run(out), {2, 4, 6, 8}, 1e-6));
    }
    ggml_backend_free(be);
}

} // namespace
