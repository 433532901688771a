// 1-D, 2-D, grouped and 3-D convolutions built with the ggml_ext_ helpers,
// computed on the CPU against torch references.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cpu/reference.h"
#include "core/graph/graph_helpers/helper_graph.h"

namespace {

using vx_test::HelperGraph;
using vx_test::near;
using vx_test::ref;

// Each near call in this file passes kAbs as the absolute bound, and only the relative bound
// varies. It stays at kRel for F32 columns or direct nodes, loosens to kHalfIm2col where
// half-precision columns may be involved, and goes to 1e-2 in the 1-D cases with an F16 kernel.
constexpr double kAbs = 1e-5;
constexpr double kRel = 1e-6;
// The tensor library's stock 1-D and 2-D convolutions build their im2col
// matrix in half precision.
constexpr double kHalfIm2col = 2e-3;

// The input is 12 long with 6 channels and a batch of 2, and is split into 2 groups. The kernel
// therefore sees 3 input channels per group and its 4 outputs are shared 2 and 2. With padding 1
// and dilation 2 the output length is 12 + 2 - 4 = 10; with stride 2 and no padding it is (12 - 3)
// / 2 + 1 = 5.
TEST(GraphConv1d, GroupsDilationAndIm2colPaths) {
    struct Case {
        ggml_type   kernel;
        // Drives both the helper's argument and the expected column type, so a case fails if the
        // switch is accepted but the columns are still built in the other precision.
        bool        f32_im2col;
        int         s0, p0, d0;
        bool        bias;
        const char* want;
        double      rel;
    };
    const Case cases[] = {
        {GGML_TYPE_F32, false, 1, 1, 2, true, "conv1d.y", kHalfIm2col},
        {GGML_TYPE_F32, true, 1, 1, 2, true, "conv1d.y", kRel},
        {GGML_TYPE_F16, true, 1, 1, 2, true, "conv1d.y", 1e-2},
        {GGML_TYPE_F16, false, 2, 0, 1, false, "conv1d.y_s2", 1e-2},
    };
    for (const Case& c : cases) {
        HelperGraph  g;
        ggml_tensor* x   = g.f32(ref("conv1d.x"), 12, 6, 2);
        ggml_tensor* w   = g.input(c.kernel, ref("conv1d.w"), 3, 3, 4);
        ggml_tensor* b   = c.bias ? g.f32(ref("conv1d.b"), 4) : nullptr;
        ggml_tensor* out = ggml_ext_conv_1d(&g.rc, x, w, b, c.s0, c.p0, c.d0, 2, c.f32_im2col);
        const auto   got = g.run(out);
        EXPECT_EQ(g.count_ops(GGML_OP_IM2COL), 2); // one convolution per group
        // The result alone could pass with the wrong column type, because the F16 kernel cases
        // allow 1e-2. Counting the unfold nodes by type pins the path: both groups must follow the
        // switch, giving 2 or 0.
        int f32_cols = 0;
        for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
            ggml_tensor* t = ggml_graph_node(g.graph(), i);
            f32_cols += t->op == GGML_OP_IM2COL && t->type == GGML_TYPE_F32 ? 1 : 0;
        }
        EXPECT_EQ(f32_cols, c.f32_im2col ? 2 : 0);
        EXPECT_TRUE(near(got, ref(c.want), kAbs, c.rel)) << c.want << " " << ggml_type_name(c.kernel) << " im2col "
                                                         << c.f32_im2col;
    }
}

// Three cases share the reference conv2d.y, so neither the direct switch nor an input scale of
// 0.25 may change the result; the helper has to undo the scale on the output. For these, width
// stays 9 and height becomes (7 + 2 - 5) / 2 + 1 = 3, since a 3-tap kernel at dilation 2 spans 5
// rows.
TEST(GraphConv2d, StridesDilationPaddingScaleAndDirect) {
    struct Case {
        int         s0, s1, p0, p1, d0, d1;
        bool        direct, cx, cy;
        float       scale;
        const char* want;
    };
    const Case cases[] = {
        {1, 2, 1, 1, 1, 2, false, false, false, 1.0f, "conv2d.y"},
        {1, 2, 1, 1, 1, 2, true, false, false, 1.0f, "conv2d.y"},
        {1, 2, 1, 1, 1, 2, false, false, false, 0.25f, "conv2d.y"},
        {1, 1, 1, 1, 1, 1, false, true, false, 1.0f, "conv2d.circ_x"},
        {1, 1, 1, 1, 1, 1, true, true, true, 2.0f, "conv2d.circ_xy"},
    };
    for (const Case& c : cases) {
        HelperGraph  g;
        ggml_tensor* x   = g.f32(ref("conv2d.x"), 9, 7, 4, 2);
        ggml_tensor* w   = g.f32(ref("conv2d.w"), 3, 3, 4, 6);
        ggml_tensor* b   = g.f32(ref("conv2d.b"), 6);
        ggml_tensor* out = ggml_ext_conv_2d(&g.rc, x, w, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.direct, c.cx, c.cy,
                                            c.scale);
        const auto got = g.run(out);
        EXPECT_EQ(g.count_ops(GGML_OP_CONV_2D), c.direct ? 1 : 0);
        // Wrapping both axes takes a single pad node. Wrapping x alone takes two, one circular and
        // one with zeros for y. The count does not depend on the direct switch, and cases without
        // wrapping are not checked for pad nodes.
        if (c.cx || c.cy) {
            // Padded first (wrap-around, or zeros on the other axis), the convolution itself unpadded.
            EXPECT_EQ(g.count_ops(GGML_OP_PAD), c.cx && c.cy ? 1 : 2);
        }
        // The bound follows the direct switch alone. A scale other than 1 earns no extra slack, so
        // scaling down and back must not add visible error.
        EXPECT_TRUE(near(got, ref(c.want), kAbs, c.direct ? kRel : kHalfIm2col)) << c.want << " direct " << c.direct << " scale " << c.scale;
    }
    // A [C_in, C_out] matrix is a 1 x 1 convolution.
    HelperGraph  g;
    ggml_tensor* x = g.f32(ref("conv2d.x"), 9, 7, 4, 2);
    // The weight has two dimensions instead of 1 x 1 x 4 x 6, so the helper has to read ne[0] as
    // input channels and ne[1] as output channels. Stride, padding and dilation are left to the
    // helper's defaults.
    ggml_tensor* w = g.f32(ref("conv2d.w1x1"), 4, 6);
    EXPECT_TRUE(near(g.run(ggml_ext_conv_2d(&g.rc, x, w, nullptr)), ref("conv2d.y1x1"), kAbs, kHalfIm2col));
}

TEST(GraphConv2d, GroupedAndDepthwise) {
    for (bool direct : {false, true}) {
        HelperGraph  g;
        ggml_tensor* x   = g.f32(ref("conv2d.x"), 9, 7, 4, 2);
        // With 2 groups, each takes 2 of the 4 input channels and makes 3 of the 6 outputs, which
        // is why the kernel's third extent is 2. The input scale of 0.5 passed below must cancel
        // out, as the reference is shared by both passes.
        ggml_tensor* w   = g.f32(ref("conv2d.wg"), 3, 3, 2, 6);
        ggml_tensor* b   = g.f32(ref("conv2d.b"), 6);
        ggml_tensor* out = ggml_ext_conv_2d_grouped(&g.rc, x, w, b, 2, 1, 1, 1, 1, 1, 1, direct, false, false, 0.5f);
        EXPECT_TRUE(near(g.run(out), ref("conv2d.grouped"), kAbs, direct ? kRel : kHalfIm2col)) << "direct " << direct;
    }
    for (bool direct : {false, true}) {
        // Depthwise: circular padding and the input scale do not apply.
        HelperGraph  g;
        ggml_tensor* x   = g.f32(ref("conv2d.x"), 9, 7, 4, 2);
        // Here the group count equals the 4 input channels, so the kernel has one input channel
        // per output. Dilation 2 with padding 1 shrinks the map from 9 x 7 to 7 x 5.
        ggml_tensor* w   = g.f32(ref("conv2d.wd"), 3, 3, 1, 4);
        ggml_tensor* b   = g.f32(ref("conv2d.bd"), 4);
        ggml_tensor* out = ggml_ext_conv_2d_grouped(&g.rc, x, w, b, 4, 1, 1, 1, 1, 2, 2, direct, true, true, 0.5f);
        const auto   got = g.run(out);
        // Both circular flags and a scale of 0.5 are passed in, so finding no PAD and no SCALE
        // node shows that the depthwise path drops them instead of applying and then undoing them.
        EXPECT_EQ(g.count_ops(GGML_OP_PAD), 0);
        EXPECT_EQ(g.count_ops(GGML_OP_SCALE), 0);
        EXPECT_TRUE(near(got, ref("conv2d.depthwise"), kAbs, direct ? kRel : kHalfIm2col)) << "direct " << direct;
    }
}

// On a back-end with the program's kernels, 3x3 convolutions with stride and
// dilation 1 and 1x1 ones with stride 1 and no padding are the CPU kernel's
// node, in F32 with the bias added by the node, whatever the channel counts,
// sizes and input strides, down to one channel and a 1x1 map; other shapes,
// and a wide kernel over a small map, stay with the unfold and its
// half-precision columns.
TEST(GraphConv2d, CommonShapesTakeTheCpuKernel) {
    constexpr ggml_type F16 = GGML_TYPE_F16, F32 = GGML_TYPE_F32;
    struct Case {
        const char* what;
        int64_t     iw, ih, c, n, oc;
        int         k, s, p;
        ggml_type   kernel;
        bool        bias;
        float       scale;
        bool        channel_view; // x the upper half of the channels of a wider tensor
        // The expected path. It sets the wanted counts of kernel, IM2COL and ADD nodes and also
        // picks the tolerance, so a case with the wrong value here fails in several checks at
        // once.
        bool        by_kernel;
        // Kept last with a default so that rows with dilation 1 can leave it out; a field added
        // after it would force those rows to spell the dilation out.
        int         d = 1; // dilation
    };
    const Case cases[] = {
        {"3x3, odd sizes, 5 channels to 20, batch 2", 13, 11, 5, 2, 20, 3, 1, 1, F16, true, 1.0f, false, true},
        {"3x3 without padding, 3 output channels", 9, 7, 9, 1, 3, 3, 1, 0, F32, false, 1.0f, false, true},
        {"3x3 padding 2, 10 output channels", 11, 9, 6, 1, 10, 3, 1, 2, F16, true, 1.0f, false, true},
        {"3x3 on channels of a wider tensor, batch 2", 10, 6, 7, 2, 17, 3, 1, 1, F16, true, 1.0f, true, true},
        {"3x3 on channels of a wider tensor", 10, 6, 7, 1, 17, 3, 1, 1, F16, true, 1.0f, true, true},
        {"3x3 with an input scale", 8, 8, 4, 1, 16, 3, 1, 1, F16, true, 0.5f, false, true},
        {"1x1, 17 channels to 33, batch 2", 7, 5, 17, 2, 33, 1, 1, 0, F16, true, 1.0f, false, true},
        {"1x1 padded", 7, 5, 3, 1, 4, 1, 1, 1, F32, true, 1.0f, false, false},
        {"3x3 stride 2", 9, 8, 5, 1, 16, 3, 2, 1, F16, true, 1.0f, false, false},
        {"3x3, 352 channels over 4x4", 4, 4, 352, 1, 352, 3, 1, 1, F16, true, 1.0f, false, false},
        {"3x3, 9 channels to 7 over 131x127", 131, 127, 9, 1, 7, 3, 1, 1, F16, true, 1.0f, false, true},
        // Edge shapes: every one must land on a way that takes it.
        {"3x3 over a 1x1 map, padding 1", 1, 1, 4, 1, 20, 3, 1, 1, F16, true, 1.0f, false, true},
        {"3x3 over a 1x1 map, padding 1, 300 channels", 1, 1, 300, 1, 300, 3, 1, 1, F16, true, 1.0f, false, true},
        {"3x3 over one row, batch 2", 9, 1, 3, 2, 17, 3, 1, 1, F32, true, 1.0f, false, true},
        {"3x3, one input channel", 11, 6, 1, 1, 8, 3, 1, 1, F16, true, 1.0f, false, true},
        {"3x3, one output channel, batch 2", 7, 9, 6, 2, 1, 3, 1, 1, F16, true, 1.0f, false, true},
        {"3x3, one channel to one", 5, 4, 1, 1, 1, 3, 1, 0, F32, false, 1.0f, false, true},
        {"3x3 dilation 2", 12, 9, 5, 1, 16, 3, 1, 2, F16, true, 1.0f, false, false, 2},
        {"3x3 stride 2 without padding, batch 2", 10, 9, 4, 2, 6, 3, 2, 0, F16, true, 1.0f, false, false},
        {"1x1 over a 1x1 map", 1, 1, 5, 1, 7, 1, 1, 0, F16, true, 1.0f, false, true},
        {"1x1, one input channel, batch 2", 6, 5, 1, 2, 9, 1, 1, 0, F32, true, 1.0f, false, true},
        {"1x1, one output channel", 6, 5, 40, 1, 1, 1, 1, 0, F16, false, 1.0f, false, true},
        {"1x1, 600 channels to 70 (several blocks of the sums)", 9, 7, 600, 1, 70, 1, 1, 0, F16, true, 1.0f, false,
         true},
        {"1x1 stride 2", 9, 7, 6, 1, 5, 1, 2, 0, F16, true, 1.0f, false, false},
        {"1x1 dilation 2", 9, 7, 6, 1, 5, 1, 1, 0, F16, true, 1.0f, false, true, 2},
    };
    // One generator with a fixed seed feeds the cases in turn. Runs are repeatable, but inserting,
    // removing or reordering a case changes the random data of the cases after it.
    std::mt19937 rng(23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 2-D case is described to the 3-D reference as a single frame: depth 1, kernel depth
        // 1, and stride 1, padding 0 and dilation 1 in time.
        const vx_ref::Conv3dShape g{c.iw, c.ih, 1, c.c, c.n, c.k, c.k, 1, c.oc, {c.s, c.s, 1}, {c.p, c.p, 0}, {c.d, c.d, 1}};
        std::vector<float>        xv = vx_test::random_floats(rng, size_t(c.iw * c.ih * c.c * c.n));
        std::vector<float>        wv = vx_test::random_floats(rng, size_t(c.k * c.k * c.c * c.oc));
        std::vector<float>        bv = vx_test::random_floats(rng, size_t(c.oc), -4.0f, 4.0f);
        // Rounding the weights to values that F16 can hold makes the F16 kernel tensor equal to
        // what the reference multiplies. Without it, storage rounding of up to about 5e-4 relative
        // would swamp the 1e-5 bound of the kernel path.
        for (float& v : wv) {
            v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
        }
        HelperGraph  hg(vx_test::helper_backend());
        ggml_tensor* x = nullptr;
        if (c.channel_view) {
            // Item b's channel ic at channel C + ic of a tensor of 2C channels.
            std::vector<float> wide(size_t(2 * xv.size()), 7.0f);
            const size_t       plane = size_t(c.iw * c.ih);
            // The lower half of each item keeps the filler 7, so reading the wrong channels shows
            // up in the sums. For a 10 x 6 map with 7 channels, an item holds 420 values; i = 420
            // gives item 1 and rest 0 and lands at 3 * 420 = 1260, the upper half of the second
            // item, which starts at 840.
            for (size_t i = 0; i < xv.size(); ++i) {
                const size_t item = i / (plane * c.c), rest = i % (plane * c.c);
                wide[(2 * item + 1) * plane * c.c + rest] = xv[i];
            }
            ggml_tensor* base = hg.f32(wide, c.iw, c.ih, 2 * c.c, c.n);
            // The view keeps the strides of the wide tensor, so with a batch of 2 its items lie 2C
            // planes apart although each has only C channels. Code that assumes packed items would
            // read filler for the second one.
            x = ggml_view_4d(hg.ctx(), base, c.iw, c.ih, c.c, c.n, base->nb[1], base->nb[2], base->nb[3],
                             c.c * base->nb[2]);
        } else {
            x = hg.f32(xv, c.iw, c.ih, c.c, c.n);
        }
        ggml_tensor* w   = hg.input(c.kernel, wv, c.k, c.k, c.c, c.oc);
        ggml_tensor* b   = c.bias ? hg.f32(bv, c.oc) : nullptr;
        // The direct switch is off in all these cases, so the kernel node has to be chosen from
        // the back-end and the shape alone.
        ggml_tensor* out = ggml_ext_conv_2d(&hg.rc, x, w, b, c.s, c.s, c.p, c.p, c.d, c.d, false, false, false, c.scale);
        const auto   got = hg.run(out);
        // The program's kernel is an extension op, so it is recognised through ggml_ext_op_get
        // instead of the op field. The 2-D convolutions are expected to use the same op as the 3-D
        // ones.
        int          kernel_nodes = 0;
        for (int i = 0; i < ggml_graph_n_nodes(hg.graph()); ++i) {
            kernel_nodes += ggml_ext_op_get(ggml_graph_node(hg.graph(), i)) == vx_ggml_conv_3d_op() ? 1 : 0;
        }
        EXPECT_EQ(kernel_nodes, c.by_kernel ? 1 : 0);
        EXPECT_EQ(hg.count_ops(GGML_OP_IM2COL), c.by_kernel ? 0 : 1);
        // The node adds the bias itself unless the output is scaled back first.
        EXPECT_EQ(hg.count_ops(GGML_OP_ADD), c.bias && !(c.by_kernel && c.scale == 1.0f) ? 1 : 0);

        std::vector<double> want, magnitude;
        vx_ref::conv_3d(xv, wv, g, &want, &magnitude);
        ASSERT_EQ(got.size(), want.size());
        const double  tol    = c.by_kernel ? 1e-5 : kHalfIm2col;
        const int64_t frame  = g.out(0) * g.out(1);
        int64_t       bad    = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            // Outputs run over width, height, channel, then batch item. In the first case a frame
            // is 13 x 11 = 143 values, so index 2860 gives 2860 / 143 = 20, and 20 % 20 brings the
            // second item back to bias 0.
            const double bias = c.bias ? bv[size_t(int64_t(i) / frame % c.oc)] : 0.0;
            // Negating the <= comparison, instead of testing for >, makes a NaN count as bad,
            // since comparisons with NaN are false. The bound grows with the magnitude of each
            // output, so sums that cancel towards zero are not held to an impossible precision.
            bad += !(std::fabs(got[i] - (want[i] + bias)) <= tol * (magnitude[i] + std::fabs(bias)));
        }
        EXPECT_EQ(bad, 0) << "of " << got.size();
    }
}

// EXPECT_DEATH runs its statement in a child process, so the graph is built inside it. The checks
// fire while the helper builds, before any run. The matched text is the asserted condition itself,
// so rewording an assertion in the helper breaks this test. In the first statement, 4 input
// channels leave a remainder of 1 over 3 groups.
TEST(GraphConvDeathTest, GroupsThatDoNotDivideAbort) {
    EXPECT_DEATH(
        {
            HelperGraph g;
            ggml_ext_conv_2d_grouped(&g.rc, g.f32(ref("conv2d.x"), 9, 7, 4, 2), g.f32(ref("conv2d.wg"), 3, 3, 2, 6),
                                     nullptr, 3);
        },
        testing::HasSubstr("groups > 0 && x->ne[2] % groups == 0 && w->ne[3] % groups == 0"));
    // With a single group the kernel would need all 6 input channels, but its second extent is 3,
    // so 3 == 6 / 1 fails.
    EXPECT_DEATH(
        {
            HelperGraph g;
            ggml_ext_conv_1d(&g.rc, g.f32(ref("conv1d.x"), 12, 6, 2), g.f32(ref("conv1d.w"), 3, 3, 4), nullptr, 1, 0,
                             1, 1);
        },
        testing::HasSubstr("w->ne[1] == x->ne[1] / groups"));
}

TEST(GraphConv3d, StockIm2colAndDirectPaths) {
    struct Case {
        bool           prec_f32, direct;
        float          scale;
        ggml_backend_t backend;
    };
    const Case cases[] = {
        {false, false, 1.0f, nullptr},
        {false, false, 1.0f, vx_test::helper_backend()},
        {true, false, 1.0f, nullptr},
        {true, false, 0.5f, nullptr},
        {false, true, 1.0f, nullptr},
        {false, true, 4.0f, nullptr},
    };
    for (const Case& c : cases) {
        HelperGraph  g(c.backend);
        // Channels and batch are folded into the last extent, 3 channels times 2 items, and the
        // kernel likewise folds 3 inputs times 4 outputs. The helper can only split them again
        // through the channel count of 3 passed to it.
        ggml_tensor* x   = g.f32(ref("conv3d.x"), 6, 5, 4, 3 * 2);
        ggml_tensor* w   = g.f32(ref("conv3d.w"), 3, 3, 3, 3 * 4);
        ggml_tensor* b   = g.f32(ref("conv3d.b"), 4);
        ggml_tensor* out = ggml_ext_conv_3d(&g.rc, x, w, b, 3, 1, 1, 2, 1, 1, 1, 2, 1, 1, c.prec_f32, c.direct, c.scale);
        const auto   got = g.run(out);
        EXPECT_EQ(g.count_ops(GGML_OP_CONV_3D), c.direct ? 1 : 0);
        // Either switch earns the tight bound. The case on the helper back-end sets neither, so it
        // is held only to the half-precision bound here.
        EXPECT_TRUE(near(got, ref("conv3d.y"), kAbs, c.prec_f32 || c.direct ? kRel : kHalfIm2col))
            << "prec_f32 " << c.prec_f32 << " direct " << c.direct << " scale " << c.scale;
    }
}

TEST(GraphConv3d, SingleFrameTakesThe2dPathAndItsSwitch) {
    for (bool direct2d : {false, true}) {
        HelperGraph g;
        // Must be set before the convolution is built, because the choice between the direct node
        // and the unfold is made while building.
        g.rc.conv2d_direct_enabled = direct2d;
        ggml_tensor* x             = g.f32(ref("conv3d.x2"), 6, 5, 1, 3);
        ggml_tensor* w             = g.f32(ref("conv3d.w2"), 3, 3, 1, 3 * 4);
        ggml_tensor* b             = g.f32(ref("conv3d.b"), 4);
        // The direct argument is the opposite of the context's 2-D switch. The node counts below
        // must follow the context, which shows that a single frame ignores the 3-D argument.
        ggml_tensor* out = ggml_ext_conv_3d(&g.rc, x, w, b, 3, 1, 1, 1, 1, 1, 0, 1, 1, 1, false, !direct2d, 1.0f, true);
        // The frame axis survives as an extent of 1, although the work is done by a 2-D
        // convolution.
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{6, 5, 1, 4}));
        const auto got = g.run(out);
        EXPECT_EQ(g.count_ops(GGML_OP_CONV_3D), 0);
        EXPECT_EQ(g.count_ops(GGML_OP_CONV_2D), direct2d ? 1 : 0);
        EXPECT_TRUE(near(got, ref("conv3d.y2"), kAbs, direct2d ? kRel : kHalfIm2col)) << "2-D direct " << direct2d;
    }
}

// On a back-end with the program's kernels both unfold switches compute in
// F32: values far beyond the F16 range (inputs of 3e5, sums near 1e7) come out
// as the direct sum gives them, for the kernel shapes of video autoencoders.
TEST(GraphConv3d, BackendKernelKeepsLargeValues) {
    struct Case {
        const char*         what;
        vx_ref::Conv3dShape g;
    };
    const Case cases[] = {
        {"3x3x3", {9, 7, 5, 6, 1, 3, 3, 3, 5, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}},
        {"1x3x3 stride 2 in space", {9, 8, 3, 6, 1, 3, 3, 1, 4, {2, 2, 1}, {1, 1, 0}, {1, 1, 1}}},
        {"3x1x1 padded in time", {5, 4, 4, 6, 1, 1, 1, 3, 8, {1, 1, 1}, {0, 0, 1}, {1, 1, 1}}},
    };
    std::mt19937                          rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const Case& c : cases) {
        const vx_ref::Conv3dShape& g = c.g;
        // The batch size is 1 in these cases, so it is left out of the input size.
        std::vector<float>         x(g.iw * g.ih * g.id * g.c), w(g.kw * g.kh * g.kd * g.c * g.oc);
        for (float& v : x) {
            // Half precision ends at 65504, so columns stored in it would turn inputs near 3e5
            // into infinities and the comparison would fail.
            v = 3.0e5f * dist(rng);
        }
        for (float& v : w) {
            v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(dist(rng)));
        }
        std::vector<double> want, magnitude;
        // The reference is computed once per case and serves both settings of the unfold switch,
        // which must meet the same bound.
        vx_ref::conv_3d(x, w, g, &want, &magnitude);
        for (bool prec_f32 : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (prec_f32 ? ", F32 unfold switch" : ""));
            HelperGraph  hg(vx_test::helper_backend());
            ggml_tensor* out = ggml_ext_conv_3d(&hg.rc, hg.f32(x, g.iw, g.ih, g.id, g.c),
                                                hg.input(GGML_TYPE_F16, w, g.kw, g.kh, g.kd, g.c * g.oc), nullptr, g.c,
                                                g.s[0], g.s[1], g.s[2], g.p[0], g.p[1], g.p[2], g.d[0], g.d[1], g.d[2],
                                                prec_f32, false, 1.0f);
            const auto got = hg.run(out);
            ASSERT_EQ(got.size(), want.size());
            int64_t bad = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                // The bound is purely relative: an output whose magnitude is 1e7 may be off by
                // 100. An infinity or NaN in the result also counts as bad.
                bad += !(std::fabs(got[i] - want[i]) <= 1e-5 * magnitude[i]);
            }
            EXPECT_EQ(bad, 0);
        }
    }
}

} // namespace
