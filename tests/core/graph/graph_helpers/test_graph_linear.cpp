// Linear layers over float, quantised, 8-bit float, int8 and 4-bit weights,
// and embedding lookups, built with the ggml_ext_ helpers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "core/cpu/reference.h"
#include "core/graph/graph_helpers/helper_graph.h"

namespace {

using vx_test::HelperGraph;
using vx_test::near;
using vx_test::ref;

// Draws from the caller's generator and advances it, so the order of calls decides the data. An
// extra call in a test changes the values drawn after it.
std::vector<float> random_floats(std::mt19937& rng, size_t n, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float>                    v(n);
    for (float& e : v) {
        e = d(rng);
    }
    return v;
}

// y[r][o] = sum_k x[r][k] w[o][k] (+ b[o]), in double.
std::vector<float> matmul(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>* b,
                          int64_t k, int64_t n) {
    // The outer dimensions are treated as one run of rows, so the same reference serves inputs of
    // any rank. An input of 64 x 2 x 32 x 33 becomes 2112 rows of 64. The size of x must be a
    // multiple of k, or the tail is ignored.
    const int64_t      rows = static_cast<int64_t>(x.size()) / k;
    std::vector<float> y(static_cast<size_t>(rows * n));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t o = 0; o < n; ++o) {
            // The sum starts from the bias and stays in double until the final cast, so rounding
            // in the reference remains far below the tolerances of the tests.
            double acc = b ? (*b)[o] : 0.0;
            for (int64_t i = 0; i < k; ++i) {
                acc += double(x[r * k + i]) * double(w[o * k + i]);
            }
            y[r * n + o] = static_cast<float>(acc);
        }
    }
    return y;
}

// Encodes and decodes the values through the type's own conversions, so a product computed from
// the result already contains the storage rounding and the test measures the layer alone. The
// values are handled as one long row, so for a block-quantised type their number must be a
// multiple of the block size.
std::vector<float> round_trip(ggml_type type, const std::vector<float>& v) {
    std::vector<uint8_t> bytes(ggml_row_size(type, static_cast<int64_t>(v.size())));
    ggml_get_type_traits(type)->from_float_ref(v.data(), bytes.data(), static_cast<int64_t>(v.size()));
    std::vector<float> out(v.size());
    ggml_get_type_traits(type)->to_float(bytes.data(), out.data(), static_cast<int64_t>(v.size()));
    return out;
}

// Returns the first match in graph order, or null if the op is absent, so callers check the result
// before they follow its sources.
ggml_tensor* find_op(ggml_cgraph* graph, ggml_op op) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        if (ggml_graph_node(graph, i)->op == op) {
            return ggml_graph_node(graph, i);
        }
    }
    return nullptr;
}

// The cases share one reference, so neither the weight type nor the input scale may change the
// answer beyond the stated bound. Scales of 0.25, 0.5 and 2 must be undone on the output before
// the bias is added, or the bias would be scaled too.
TEST(GraphLinear, FloatAndQuantisedWeightsMatchTorch) {
    struct Case {
        ggml_type type;
        float     scale;
        double    rel;
    };
    const Case cases[] = {
        {GGML_TYPE_F32, 1.0f, 1e-6},  {GGML_TYPE_F32, 0.5f, 1e-6},  {GGML_TYPE_F16, 1.0f, 1e-2},
        {GGML_TYPE_F16, 0.25f, 1e-2}, {GGML_TYPE_BF16, 1.0f, 1e-2}, {GGML_TYPE_Q8_0, 1.0f, 1e-2},
        {GGML_TYPE_Q8_0, 2.0f, 1e-2},
    };
    for (const Case& c : cases) {
        HelperGraph  g(vx_test::helper_backend());
        ggml_tensor* x   = g.f32(ref("linear.x"), 64, 5, 3);
        // The row length of 64 is two whole Q8_0 blocks of 32 values; a row that does not fill
        // whole blocks cannot be stored in that type.
        ggml_tensor* w   = g.input(c.type, ref("linear.w"), 64, 48);
        ggml_tensor* b   = g.f32(ref("linear.b"), 48);
        ggml_tensor* out = ggml_ext_linear(&g.rc, x, w, b, c.type == GGML_TYPE_F16, c.scale);
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{48, 5, 3, 1}));
        EXPECT_TRUE(near(g.run(out), ref("linear.y"), 1e-5, c.rel)) << ggml_type_name(c.type) << " scale " << c.scale;
    }
}

TEST(GraphLinear, F8WeightsAreWidenedToBf16OnTheCpu) {
    std::mt19937 rng(7);
    const auto   xv = random_floats(rng, 32 * 4);
    const auto   wv = random_floats(rng, 32 * 6);
    for (ggml_type type : {GGML_TYPE_F8_E4M3, GGML_TYPE_F8_E5M2}) {
        // The null is written as ggml_backend_t(nullptr) because both entries of a braced list
        // must have the same type for the loop to deduce it.
        for (ggml_backend_t backend : {vx_test::helper_backend(), ggml_backend_t(nullptr)}) {
            HelperGraph  g(backend);
            ggml_tensor* x   = g.f32(xv, 32, 4);
            ggml_tensor* w   = g.input(type, wv, 32, 6);
            ggml_tensor* out = ggml_ext_linear(&g.rc, x, w, nullptr);
            // Stops the test here on a different op, since the next lines follow its sources. The
            // chain must be the product, then a BF16 node, then the original weight.
            ASSERT_EQ(out->op, GGML_OP_MUL_MAT);
            EXPECT_EQ(out->src[0]->type, GGML_TYPE_BF16);
            EXPECT_EQ(out->src[0]->src[0], w);
            const auto want = matmul(xv, round_trip(type, wv), nullptr, 32, 6);
            EXPECT_TRUE(near(g.run(out), want, 1e-5, 1e-2)) << ggml_type_name(type);
        }
    }
    HelperGraph  g(vx_test::helper_backend());
    ggml_tensor* w = g.input(GGML_TYPE_F16, wv, 32, 6);
    // A weight that needs no widening comes back as the same tensor, with no cast node added. The
    // comparison is by pointer.
    EXPECT_EQ(ggml_ext_prepare_linear_weight(&g.rc, w, g.f32(xv, 32, 4), false), w);
}

TEST(GraphLinear, LargeBatchesAreFoldedIntoRows) {
    std::mt19937 rng(11);
    const auto   wv = random_floats(rng, 16 * 8);
    const auto   bv = random_floats(rng, 8);
    // The two sizes sit on either side of the switch: 32 * 32 = 1024 items keep the
    // four-dimensional product, while 32 * 33 = 1056 are folded into rows.
    for (int64_t ne3 : {32, 33}) {
        HelperGraph  g;
        const auto   xv  = random_floats(rng, 16 * 32 * ne3);
        ggml_tensor* x   = g.f32(xv, 16, 1, 32, ne3);
        ggml_tensor* out = ggml_ext_linear(&g.rc, x, g.f32(wv, 16, 8), g.f32(bv, 8), false, 1.0f);
        // The caller sees the same layout on both sides of the switch, so a folded product has to
        // be reshaped back.
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{8, 1, 32, ne3}));
        const auto    got  = g.run(out);
        ggml_tensor*  prod = find_op(g.graph(), GGML_OP_MUL_MAT);
        ASSERT_NE(prod, nullptr);
        // ggml_n_dims ignores trailing extents of 1 but not the inner one, so 16 x 1 x 32 x 32
        // counts as 4 dimensions and the folded 16 x 1056 as 2.
        EXPECT_EQ(ggml_n_dims(prod->src[1]), ne3 == 33 ? 2 : 4) << "ne3 " << ne3;
        EXPECT_TRUE(near(got, matmul(xv, wv, &bv, 16, 8), 1e-5));
    }
}

// Int8 weights stored in the rotated basis of `group`, one scale for the tensor.
struct I8Weight {
    std::vector<int8_t> bytes;
    float               scale;
};

// Rotates consecutive blocks of `group` values, then maps the largest magnitude to 127. The group
// must divide the row length, or a block would straddle two rows; 0 skips the rotation. At least
// one weight must be nonzero because the scale is a divisor. With a peak of 0.508 the scale is
// 0.004, and a value of 0.1 is stored as 25.
I8Weight quantize_weight(const std::vector<float>& w, int64_t k, int group) {
    std::vector<float> rotated = w;
    if (group >= 1) {
        for (size_t off = 0; off < rotated.size(); off += group) {
            vx_ref::rotate(rotated.data() + off, group);
        }
    }
    // The peak is taken after the rotation, because rotated values can exceed the original ones
    // and would not fit int8 under a scale taken earlier.
    float peak = 0.0f;
    for (float v : rotated) {
        peak = std::fmax(peak, std::fabs(v));
    }
    I8Weight out{std::vector<int8_t>(w.size()), peak / 127.0f};
    for (size_t i = 0; i < w.size(); ++i) {
        out.bytes[i] = static_cast<int8_t>(std::nearbyint(rotated[i] / out.scale));
    }
    (void) k;
    return out;
}

TEST(GraphLinearInt8, MatchesTheFloatProductForEveryScaleAndBatchRule) {
    std::mt19937 rng(3);
    const int64_t k = 64, n = 24;
    const auto    wv = random_floats(rng, k * n, -0.5f, 0.5f);
    const auto    bv = random_floats(rng, n);
    struct Case {
        int     group;
        float   scale;
        int64_t ne2, ne3;
    };
    // Group 0 covers unrotated weights and 64 a single block per row. The 32 x 33 batches exceed
    // the 1024 items at which the float layer folds, once without and once with an input scale.
    const Case cases[] = {{16, 1.0f, 3, 1}, {16, 2.0f, 3, 1}, {0, 1.0f, 2, 2}, {64, 0.5f, 1, 1}, {4, 1.0f, 32, 33},
                          {4, 3.0f, 32, 33}};
    for (const Case& c : cases) {
        HelperGraph    g(vx_test::helper_backend());
        const I8Weight q   = quantize_weight(wv, k, c.group);
        const auto     xv  = random_floats(rng, k * 2 * c.ne2 * c.ne3, -2.0f, 2.0f);
        ggml_tensor*   x   = g.f32(xv, k, 2, c.ne2, c.ne3);
        ggml_tensor*   w   = g.typed(GGML_TYPE_I8, q.bytes, k, n);
        // The tensor has one scale, but it is repeated for the n outputs so that it is passed as
        // one value per output row.
        ggml_tensor*   ws  = g.f32(std::vector<float>(n, q.scale), n);
        ggml_tensor*   out = ggml_ext_linear_i8_tensorwise(&g.rc, x, w, ws, g.f32(bv, n), c.group, c.scale);
        ASSERT_NE(out, nullptr) << "group " << c.group << " scale " << c.scale << " ne3 " << c.ne3;
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{n, 2, c.ne2, c.ne3}));
        // The reference uses the unrotated float weights, so the layer must rotate x to match the
        // stored basis. The 3e-2 bound leaves room for the rounding of both operands to int8.
        EXPECT_TRUE(near(g.run(out), matmul(xv, wv, &bv, k, n), 1e-4, 3e-2))
            << "group " << c.group << " scale " << c.scale << " ne3 " << c.ne3;
    }
}

TEST(GraphLinearInt8, LayersOnOneInputShareTheRotateAndQuantiseNode) {
    const int64_t k = 64;
    // Two layers with group 16 must share a single node, while groups 16 and 64 need different
    // rotations of the same input and so two nodes.
    for (auto [g1, g2, want] : {std::tuple{16, 16, 1}, std::tuple{16, 64, 2}}) {
        HelperGraph  g(vx_test::helper_backend());
        ggml_tensor* x  = g.f32(std::vector<float>(k * 3, 0.5f), k, 3);
        ggml_tensor* w  = g.typed(GGML_TYPE_I8, std::vector<int8_t>(k * 8, 1), k, 8);
        ggml_tensor* a  = ggml_ext_linear_i8_tensorwise(&g.rc, x, w, nullptr, nullptr, g1);
        ggml_tensor* b  = ggml_ext_linear_i8_tensorwise(&g.rc, x, w, nullptr, nullptr, g2);
        // Adding the two results gives the graph one output that depends on both layers, so a
        // duplicate node would appear in the count.
        ggml_tensor* ab = ggml_add(g.ctx(), a, b);
        g.run(ab);
        int convrot = 0;
        for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
            convrot += ggml_ext_op_get(ggml_graph_node(g.graph(), i)) == vx_ggml_convrot_op() ? 1 : 0;
        }
        EXPECT_EQ(convrot, want) << g1 << "/" << g2;
    }
    // A pre-quantised input must come from a rotate-and-quantise node of the same group.
    HelperGraph  g;
    ggml_tensor* x = g.f32(std::vector<float>(k * 3, 0.5f), k, 3);
    ggml_tensor* w = g.typed(GGML_TYPE_I8, std::vector<int8_t>(k * 8, 1), k, 8);
    ggml_tensor* q = ggml_ext_quantize_i8_convrot(&g.rc, x, 16);
    // The input was rotated in blocks of 16, so a product with weights in the basis of 64 would be
    // meaningless. The helper reports this, and a null weight, by returning null instead of
    // aborting.
    EXPECT_EQ(ggml_ext_mul_mat_i8_tensorwise(&g.rc, w, q, nullptr, nullptr, 64), nullptr);
    EXPECT_NE(ggml_ext_mul_mat_i8_tensorwise(&g.rc, w, q, nullptr, nullptr, 16), nullptr);
    EXPECT_EQ(ggml_ext_mul_mat_i8_tensorwise(&g.rc, nullptr, q, nullptr, nullptr, 16), nullptr);
}

// An int8 input is already quantised, so it cannot take an input scale. The check fires while the
// layer is built, and no run is needed.
TEST(GraphLinearInt8DeathTest, QuantisedInputWithAScaleAborts) {
    EXPECT_DEATH(
        {
            HelperGraph  g;
            ggml_tensor* x = g.f32(std::vector<float>(64, 0.5f), 64);
            ggml_tensor* w = g.typed(GGML_TYPE_I8, std::vector<int8_t>(64 * 4, 1), 64, 4);
            ggml_ext_linear_i8_tensorwise(&g.rc, ggml_ext_quantize_i8_convrot(&g.rc, x, 16), w, nullptr, nullptr, 16, 2.0f);
        },
        testing::HasSubstr("x->type == GGML_TYPE_F32 || (x->type == GGML_TYPE_I8 && scale == 1.f)"));
}

TEST(GraphLinearW4, ChannelScaleWeightsMatchTheFloatProduct) {
    std::mt19937  rng(5);
    const int64_t k = 64, n = 16, kb = k / 2;
    std::vector<uint8_t> packed(n * kb);
    // Any byte is a valid pair of 4-bit weights, so random bytes cover the whole code range.
    for (uint8_t& byte : packed) {
        byte = static_cast<uint8_t>(rng() & 0xFF);
    }
    const auto         cscale = random_floats(rng, n, 0.01f, 0.1f);
    const auto         bv     = random_floats(rng, n);
    std::vector<float> wf(n * k);
    for (int64_t o = 0; o < n; ++o) {
        for (int64_t i = 0; i < k; ++i) {
            // The 4-bit codes are two's complement: 7 stays 7, 8 becomes -8 and 15 becomes -1. The
            // float weight is that value times the scale of its output row.
            const int u  = vx_ref::nibble(packed, kb, o, i);
            wf[o * k + i] = float(u >= 8 ? u - 16 : u) * cscale[o];
        }
    }
    const auto xv = random_floats(rng, k * 3 * 2, -2.0f, 2.0f);
    std::vector<float> first;
    for (float scale : {1.0f, 0.5f}) {
        HelperGraph  g(vx_test::helper_backend());
        ggml_tensor* x   = g.f32(xv, k, 3, 2);
        // The packed weights travel in an I8 tensor of half the row length, 32 bytes for 64
        // inputs, so its first extent is not the layer's input size.
        ggml_tensor* w   = g.typed(GGML_TYPE_I8, std::vector<int8_t>(packed.begin(), packed.end()), kb, n);
        ggml_tensor* out = ggml_ext_linear_w4_convrot(&g.rc, x, w, g.f32(cscale, n), nullptr, nullptr, g.f32(bv, n),
                                                      VX_W4_CHANNEL_SCALE, 0, scale);
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{n, 3, 2, 1}));
        const auto got = g.run(out);
        EXPECT_TRUE(near(got, matmul(xv, wf, &bv, k, n), 1e-4, 2e-2)) << "scale " << scale;
        // The first pass, with scale 1, is kept as the yardstick for the second. The two must
        // agree to 1e-5, far closer than the 2e-2 allowed against the float product, because a
        // factor of 0.5 is exact in binary floating point.
        if (first.empty()) {
            first = got;
        } else {
            EXPECT_TRUE(near(got, first, 1e-5, 1e-5)); // input halved, output doubled, bias last
        }
    }
    HelperGraph  g;
    ggml_tensor* x = g.f32(xv, k, 3, 2);
    ggml_tensor* w = g.typed(GGML_TYPE_I8, std::vector<int8_t>(n * kb, 0), kb, n);
    ggml_tensor* s = g.f32(cscale, n);
    // In channel-scale mode the helper returns null for a group of 8, and below for a second scale
    // tensor.
    EXPECT_EQ(ggml_ext_mul_mat_w4_convrot(&g.rc, w, x, s, nullptr, nullptr, nullptr, VX_W4_CHANNEL_SCALE, 8), nullptr);
    EXPECT_EQ(ggml_ext_mul_mat_w4_convrot(&g.rc, w, x, s, s, nullptr, nullptr, VX_W4_CHANNEL_SCALE, 1), nullptr);
    ggml_tensor* node = ggml_ext_mul_mat_w4_convrot(&g.rc, w, x, s, nullptr, nullptr, nullptr, VX_W4_CHANNEL_SCALE, 0);
    ASSERT_NE(node, nullptr);
    int32_t group = 0;
    // The product's second source is the quantise node of x. A requested group of 0 is recorded
    // there as 1, so code that compares groups has to treat the two as the same unrotated case.
    ASSERT_TRUE(vx_ggml_convrot_describe(node->src[1], &group));
    EXPECT_EQ(group, 1);
}

TEST(GraphEmbedding, FloatAndInt8TablesReturnTheRows) {
    const auto& table = ref("embed.table"); // 10 rows of 32
    // Row 3 is asked for twice and out of order, and rows 0 and 9 are the two ends of the table.
    const std::vector<int32_t> ids = {3, 0, 9, 3, 7, 1};
    std::vector<float>         want;
    for (int32_t id : ids) {
        want.insert(want.end(), table.begin() + id * 32, table.begin() + (id + 1) * 32);
    }
    {
        HelperGraph  g;
        ggml_tensor* out = ggml_ext_embedding(&g.rc, g.input(GGML_TYPE_F16, table, 32, 10),
                                              g.typed(GGML_TYPE_I32, ids, 3, 2));
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{32, 3, 2, 1}));
        EXPECT_TRUE(near(g.run(out), want, 1e-3));
    }
    for (int group : {0, 16}) {
        for (bool per_row : {true, false}) {
            std::vector<int8_t> bytes(table.size());
            std::vector<float>  scales(10, 0.0f);
            float               global = 0.0f;
            std::vector<float>  rotated = table;
            for (int r = 0; r < 10; ++r) {
                // The test on group comes first for a reason: with group 0 the step would be 0 and
                // the loop would not end.
                for (int b = 0; group >= 1 && b < 32; b += group) {
                    vx_ref::rotate(rotated.data() + r * 32 + b, group);
                }
                for (int j = 0; j < 32; ++j) {
                    // Ends as the row's largest rotated magnitude divided by 127, the scale at
                    // which that value is stored as 127 or -127. The maximum over the rows then
                    // serves as the shared scale.
                    scales[r] = std::fmax(scales[r], std::fabs(rotated[r * 32 + j]) / 127.0f);
                }
                global = std::fmax(global, scales[r]);
            }
            for (int r = 0; r < 10; ++r) {
                const float s = per_row ? scales[r] : global;
                for (int j = 0; j < 32; ++j) {
                    // The divisor is at least the row's own scale in both modes, so the quotient
                    // stays within 127 and the cast cannot overflow.
                    bytes[r * 32 + j] = static_cast<int8_t>(std::nearbyint(rotated[r * 32 + j] / s));
                }
            }
            HelperGraph  g(vx_test::helper_backend());
            // The number of scales tells the two modes apart: 10 values for one per row, a single
            // value for the whole table.
            ggml_tensor* scale = per_row ? g.f32(scales, 10) : g.f32({global}, 1);
            ggml_tensor* out   = ggml_ext_embedding(&g.rc, g.typed(GGML_TYPE_I8, bytes, 32, 10),
                                                    g.typed(GGML_TYPE_I32, ids, 3, 2), scale, group);
            EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{32, 3, 2, 1}));
            // The wanted rows are unrotated, so the lookup must undo the rotation as well as the
            // scaling. A shared scale is coarser for rows with small values, hence the wider
            // bound.
            EXPECT_TRUE(near(g.run(out), want, per_row ? 1e-2 : 3e-2)) << "group " << group << " per row " << per_row;
        }
    }
}

// The table has 4 rows, so token 4 is the first one past the end. The ids are tensor data read
// during the computation, which is why this statement has to run the graph and not just build it.
TEST(GraphEmbeddingDeathTest, TokenOutsideTheTableAborts) {
    EXPECT_DEATH(
        {
            HelperGraph  g;
            ggml_tensor* out = ggml_ext_embedding(&g.rc, g.typed(GGML_TYPE_I8, std::vector<int8_t>(8 * 4, 1), 8, 4),
                                                  g.typed(GGML_TYPE_I32, std::vector<int32_t>{1, 4}, 2, 1),
                                                  g.f32({1.0f}, 1), 0);
            g.run(out);
        },
        testing::HasSubstr("token >= 0 && token < weight->ne[1]"));
}

} // namespace
