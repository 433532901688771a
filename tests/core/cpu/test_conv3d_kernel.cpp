// CPU kernel of 3-D convolutions against a direct double-precision sum: F32 and
// F16 kernels, strides, dilation, padding, batches, strided and packed inputs,
// output channels cut into blocks, input channels cut into several panels,
// Winograd products on 2x2 and 4x4 output blocks (the latter in several
// chunks too) and on blocks of output frames, direct sums for up to four
// output channels, blocked direct sums on each instruction set, output
// frames that see only time padding, the bias on every way, the way each
// instruction set takes by default, and the library's own direct node;
// nodes it cannot compute stay with the back-end.
#include "kernel_fixture.h"
#include "reference.h"

#include "core/cpu/conv3d.h"
#include "core/execution/ggml_runner.h"

#include <memory>
#include <thread>

using namespace vx_test;

namespace {

// The other ways' cases are small nodes too: blocked direct sums take a
// node only when its case asks for them.
class Conv3dKernel : public ::testing::Test {
protected:
    void SetUp() override { vx_cpu::set_conv_3d_direct_pairs(0); }
    void TearDown() override { vx_cpu::set_conv_3d_direct_pairs(default_pairs_); }

private:
    int64_t default_pairs_ = vx_cpu::conv_3d_direct_pairs();
};

// A case's channel-pair limit of the blocked direct sums while it runs.
class DirectPairs {
public:
    explicit DirectPairs(int64_t pairs) { vx_cpu::set_conv_3d_direct_pairs(pairs); }
    ~DirectPairs() { vx_cpu::set_conv_3d_direct_pairs(0); }
};

// Every 3x3 node with more than four output channels takes blocked direct sums.
constexpr int64_t kBlocked = INT64_MAX;

struct Case {
    const char*        what;
    ggml_type          kernel;
    vx_ref::Conv3dShape g;
    bool               library_node; // GGML_OP_CONV_3D instead of the program's node
    float              input_scale;
    int64_t            row_gap = 3;  // unused values after each input row
    int64_t            direct_pairs = 0;
};

// The program's convolution node over kernel w and input x with the shape's
// strides, padding and dilation, and the bias b when given (null when the
// node refuses them).
ggml_tensor* conv_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const vx_ref::Conv3dShape& g,
                       ggml_tensor* b = nullptr) {
    VXConv3dAttributes a{{g.s[0], g.s[1], g.s[2]}, {g.p[0], g.p[1], g.p[2]}, {g.d[0], g.d[1], g.d[2]}, int32_t(g.c)};
    ggml_tensor* srcs[3] = {w, x, b};
    return ggml_ext_op_create(ctx, vx_ggml_conv_3d_op(), srcs, b != nullptr ? 3 : 2, &a);
}

// The node's output against the double-precision direct sum over input xv
// (packed) and kernel wv, plus the bias bv of each output channel when given:
// every value within 1e-5 of the magnitude of its terms.
::testing::AssertionResult matches_direct_sum(const ggml_tensor* node, const std::vector<float>& xv,
                                              const std::vector<float>& wv, const vx_ref::Conv3dShape& g,
                                              const std::vector<float>& bv = {}) {
    std::vector<double> want, magnitude;
    vx_ref::conv_3d(xv, wv, g, &want, &magnitude);
    if (!bv.empty()) {
        const int64_t frames = g.out(0) * g.out(1) * g.out(2); // outputs of one channel of one item
        for (size_t i = 0; i < want.size(); ++i) {
            const double b = bv[size_t(int64_t(i) / frames % g.oc)];
            want[i] += b;
            magnitude[i] += std::fabs(b);
        }
    }
    const std::vector<float> got = KernelGraph::get<float>(node);
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " outputs, " << want.size() << " expected";
    }
    int64_t bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        bad += !(std::fabs(got[i] - want[i]) <= 1e-5 * magnitude[i] + 1e-30);
    }
    if (bad != 0) {
        return ::testing::AssertionFailure() << bad << " of " << got.size() << " outputs off the direct sum";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(Conv3dKernel, MatchesTheDirectSum) {
    const Case cases[] = {
        {"3x3x3, batch 2", GGML_TYPE_F32, {7, 6, 4, 3, 2, 3, 3, 3, 5, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, false, 1.0f},
        {"1x3x3 stride 2 in space", GGML_TYPE_F16, {9, 8, 3, 4, 1, 3, 3, 1, 6, {2, 2, 1}, {1, 1, 0}, {1, 1, 1}}, false,
         1.0f},
        {"3x1x1 stride 2 in time", GGML_TYPE_F16, {5, 4, 7, 5, 1, 1, 1, 3, 4, {1, 1, 2}, {0, 0, 0}, {1, 1, 1}}, false,
         1.0f},
        {"dilated, stride 3", GGML_TYPE_F32, {11, 7, 5, 3, 1, 3, 3, 2, 4, {3, 1, 1}, {2, 1, 1}, {2, 1, 2}}, false, 1.0f},
        {"output channels in blocks", GGML_TYPE_F16, {12, 10, 2, 6, 1, 3, 3, 3, 130, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
         false, 1.0f},
        {"input channels in several panels", GGML_TYPE_F16,
         {40, 30, 1, 300, 1, 3, 3, 3, 8, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, false, 1.0f},
        {"large values", GGML_TYPE_F16, {8, 6, 3, 4, 1, 3, 3, 3, 3, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, false, 3.0e5f},
        {"library's direct node", GGML_TYPE_F16, {7, 5, 4, 3, 2, 3, 3, 3, 4, {1, 2, 1}, {1, 1, 1}, {1, 1, 1}}, true,
         1.0f},
        {"3x1x1 padded in time, packed rows", GGML_TYPE_F16,
         {6, 5, 4, 5, 1, 1, 1, 3, 7, {1, 1, 1}, {0, 0, 1}, {1, 1, 1}}, false, 1.0f, 0},
        {"1x1x1 frames in the time padding, batch 2, packed rows", GGML_TYPE_F32,
         {5, 4, 3, 4, 2, 1, 1, 1, 6, {1, 1, 2}, {0, 0, 1}, {1, 1, 1}}, false, 1.0f, 0},
        // From 16 output channels, 3x3 kernels in space take 4x4 output blocks.
        {"4x4 blocks cut at the frame's edges, batch 2", GGML_TYPE_F32,
         {43, 9, 4, 5, 2, 3, 3, 3, 20, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, false, 1.0f},
        {"4x4 blocks, no padding in space, dilated in time", GGML_TYPE_F16,
         {14, 10, 6, 6, 1, 3, 3, 3, 16, {1, 1, 1}, {0, 0, 1}, {1, 1, 2}}, false, 1.0f},
        {"4x4 blocks, 1x3x3 with stride 2 in time", GGML_TYPE_F16,
         {9, 13, 5, 7, 1, 3, 3, 1, 17, {1, 1, 2}, {1, 1, 0}, {1, 1, 1}}, false, 1.0f},
        {"4x4 blocks, large values", GGML_TYPE_F16, {8, 6, 3, 4, 1, 3, 3, 3, 16, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
         false, 3.0e5f},
        {"4x4 blocks, 384 input channels, large values", GGML_TYPE_F16,
         {12, 10, 5, 384, 1, 3, 3, 3, 16, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}, false, 3.0e5f},
        {"3x1x1 in time blocks, 384 input channels, large values", GGML_TYPE_F16,
         {9, 7, 6, 384, 1, 1, 1, 3, 16, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}}, false, 3.0e5f, 0},
        {"4x4 blocks in two chunks", GGML_TYPE_F16,
         {28, 20, 5, 200, 2, 3, 3, 3, 16, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, false, 1.0f},
        // Up to four output channels, 3x3 kernels in space sum directly.
        {"direct sums, batch 2", GGML_TYPE_F32, {37, 6, 4, 7, 2, 3, 3, 3, 3, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, false,
         1.0f},
        {"direct sums, no padding in space, strided and dilated in time, several channel blocks", GGML_TYPE_F16,
         {21, 5, 7, 20, 1, 3, 3, 3, 4, {1, 1, 2}, {0, 0, 1}, {1, 1, 2}}, false, 1.0f},
        {"direct sums, one output channel, large values", GGML_TYPE_F16,
         {19, 4, 3, 5, 1, 3, 3, 1, 1, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}, false, 3.0e5f},
        // 3x1x1 kernels with strides 1 take blocks of output frames.
        {"3x1x1 in blocks of 4, 4 and 1 frames, batch 2", GGML_TYPE_F32,
         {6, 5, 9, 5, 2, 1, 1, 3, 7, {1, 1, 1}, {0, 0, 1}, {1, 1, 1}}, false, 1.0f, 0},
        {"3x1x1 in blocks of 4 and 2 frames", GGML_TYPE_F16,
         {7, 3, 8, 6, 1, 1, 1, 3, 9, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}}, false, 1.0f, 0},
        {"3x1x1 in two chunks of pixels", GGML_TYPE_F16,
         {32, 32, 4, 1100, 1, 1, 1, 3, 16, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}}, false, 1.0f, 0},
        // Blocked direct sums: rows past a whole number of segments, a last
        // block of output channels not full.
        {"blocked direct sums, batch 2, odd sizes", GGML_TYPE_F16,
         {53, 9, 4, 7, 2, 3, 3, 3, 11, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, false, 1.0f, 3, kBlocked},
        {"blocked direct sums, no padding in space, strided and dilated in time", GGML_TYPE_F32,
         {100, 6, 7, 5, 1, 3, 3, 3, 9, {1, 1, 2}, {0, 0, 1}, {1, 1, 2}}, false, 1.0f, 3, kBlocked},
        {"blocked direct sums, padding 2, input channels in passes, large values", GGML_TYPE_F16,
         {200, 12, 1, 400, 1, 3, 3, 1, 6, {1, 1, 1}, {2, 2, 0}, {1, 1, 1}}, false, 3.0e5f, 0, kBlocked},
        {"blocked direct sums, the library's direct node", GGML_TYPE_F16,
         {7, 5, 4, 3, 2, 3, 3, 3, 5, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, true, 1.0f, 3, kBlocked},
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DirectPairs          pairs(c.direct_pairs);
        const vx_ref::Conv3dShape& g = c.g;
        KernelGraph                kg;
        ggml_tensor*               w = kg.tensor(c.kernel, g.kw, g.kh, g.kd, g.c * g.oc);
        // Rows of iw + row_gap values: the kernel must follow the input's strides.
        const int64_t row = g.iw + c.row_gap;
        ggml_tensor*  base = kg.tensor(GGML_TYPE_F32, row, g.ih, g.id, g.c * g.n);
        ggml_tensor* x = ggml_view_4d(kg.ctx(), base, g.iw, g.ih, g.id, g.c * g.n, base->nb[1], base->nb[2], base->nb[3], 0);
        ggml_tensor* node = nullptr;
        if (c.library_node) {
            node = ggml_conv_3d_direct(kg.ctx(), w, x, g.s[0], g.s[1], g.s[2], g.p[0], g.p[1], g.p[2], g.d[0], g.d[1],
                                       g.d[2], int(g.c), int(g.n), int(g.oc));
        } else {
            node = conv_node(kg.ctx(), w, x, g);
            ASSERT_NE(node, nullptr);
        }
        kg.finish(node);
        ASSERT_TRUE(vx_cpu::conv_3d_supports(nullptr, node, nullptr));
        ASSERT_EQ(node->ne[0], g.out(0));
        ASSERT_EQ(node->ne[1], g.out(1));
        ASSERT_EQ(node->ne[2], g.out(2));

        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float>                    wv(ggml_nelements(w)), bv(ggml_nelements(base)), xv(g.iw * g.ih * g.id * g.c * g.n);
        for (float& v : wv) {
            v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(dist(rng))); // the same values in both kernel types
        }
        for (float& v : bv) {
            v = dist(rng) * c.input_scale;
        }
        for (size_t i = 0; i < xv.size(); ++i) {
            xv[i] = bv[i / g.iw * row + i % g.iw];
        }
        if (c.kernel == GGML_TYPE_F16) {
            KernelGraph::set_half(w, wv);
        } else {
            KernelGraph::set(w, wv);
        }
        KernelGraph::set(base, bv);
        ASSERT_EQ(kg.compute(), GGML_STATUS_SUCCESS);
        EXPECT_TRUE(matches_direct_sum(node, xv, wv, g));
    }
}

// Work is cut by the thread count; each output's sum must not be.
TEST_F(Conv3dKernel, ResultsDoNotDependOnTheThreadCount) {
    ggml_backend_t one = extension_backend(1);
    std::mt19937                          rng(8);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    struct Way {
        const char* what;
        int         k;  // kernel size in space
        int         kd; // kernel size in time
        int         s;  // stride in space
        int64_t     oc; // output channels
        int64_t     direct_pairs = 0;
    };
    const Way ways[] = {{"Winograd 2x2 blocks", 3, 3, 1, 8},
                        {"Winograd 4x4 blocks in two chunks", 3, 3, 1, 16},
                        {"tiled products", 3, 3, 2, 8},
                        {"direct sums", 3, 3, 1, 4},
                        {"Winograd in time", 1, 3, 1, 128},
                        {"products on the input frames", 1, 1, 1, 128},
                        {"blocked direct sums in three passes of channels", 3, 3, 1, 24, kBlocked}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        const DirectPairs pairs(way.direct_pairs);
        const int          s = way.s, p = way.k / 2, pd = way.kd / 2;
        KernelGraph        kg;
        ggml_tensor*       w = kg.tensor(GGML_TYPE_F16, way.k, way.k, way.kd, 300 * way.oc);
        ggml_tensor*       x = kg.tensor(GGML_TYPE_F32, 40, 30, 3, 300);
        VXConv3dAttributes a{{s, s, 1}, {p, p, pd}, {1, 1, 1}, 300};
        ggml_tensor*       srcs[2] = {w, x};
        ggml_tensor*       node    = ggml_ext_op_create(kg.ctx(), vx_ggml_conv_3d_op(), srcs, 2, &a);
        ASSERT_NE(node, nullptr);
        kg.finish(node);
        std::vector<float> wv(ggml_nelements(w)), xv(ggml_nelements(x));
        for (float& v : wv) {
            v = dist(rng);
        }
        for (float& v : xv) {
            v = dist(rng);
        }
        KernelGraph::set_half(w, wv);
        KernelGraph::set(x, xv);
        ASSERT_EQ(kg.compute(), GGML_STATUS_SUCCESS);
        const std::vector<float> four = KernelGraph::get<float>(node);
        ASSERT_EQ(ggml_backend_graph_compute(one, kg.graph()), GGML_STATUS_SUCCESS);
        const std::vector<float> single = KernelGraph::get<float>(node);
        EXPECT_EQ(std::memcmp(four.data(), single.data(), four.size() * sizeof(float)), 0);
    }
    ggml_backend_free(one);
}

// An image's outputs must not depend on the images it is batched with
// (a batched evaluation of both guidance branches equals two separate ones).
TEST_F(Conv3dKernel, ResultsDoNotDependOnTheBatch) {
    const struct {
        const char*         what;
        vx_ref::Conv3dShape g; // batch 3
        int64_t             direct_pairs = 0;
    } ways[] = {
        {"Winograd 2x2 blocks", {40, 30, 1, 300, 3, 3, 3, 1, 8, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}},
        {"Winograd 4x4 blocks", {40, 30, 1, 300, 3, 3, 3, 1, 16, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}},
        {"tiled products", {40, 30, 1, 300, 3, 3, 3, 1, 8, {2, 2, 1}, {1, 1, 0}, {1, 1, 1}}},
        {"direct sums", {40, 30, 1, 300, 3, 3, 3, 1, 4, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}},
        {"products on the input", {40, 30, 1, 300, 3, 1, 1, 1, 128, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}}},
        {"Winograd in time", {20, 10, 4, 300, 3, 1, 1, 3, 128, {1, 1, 1}, {0, 0, 1}, {1, 1, 1}}},
        {"blocked direct sums", {40, 30, 1, 300, 3, 3, 3, 1, 24, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}, kBlocked},
    };
    std::mt19937 rng(29);
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        const DirectPairs   pairs(way.direct_pairs);
        vx_ref::Conv3dShape one = way.g;
        one.n                   = 1;
        KernelGraph  kg;
        ggml_tensor* w     = kg.tensor(GGML_TYPE_F16, way.g.kw, way.g.kh, way.g.kd, way.g.c * way.g.oc);
        ggml_tensor* x     = kg.tensor(GGML_TYPE_F32, way.g.iw, way.g.ih, way.g.id, way.g.c * way.g.n);
        ggml_tensor* first = ggml_view_4d(kg.ctx(), x, x->ne[0], x->ne[1], x->ne[2], way.g.c, x->nb[1], x->nb[2],
                                          x->nb[3], 0);
        ggml_tensor* all   = conv_node(kg.ctx(), w, x, way.g);
        ggml_tensor* alone = conv_node(kg.ctx(), w, first, one);
        ASSERT_NE(all, nullptr);
        ASSERT_NE(alone, nullptr);
        ggml_build_forward_expand(kg.graph(), all);
        kg.finish(alone);
        KernelGraph::set_half(w, random_floats(rng, size_t(ggml_nelements(w))));
        KernelGraph::set(x, random_floats(rng, size_t(ggml_nelements(x))));
        ASSERT_EQ(kg.compute(), GGML_STATUS_SUCCESS);
        std::vector<float> batched = KernelGraph::get<float>(all);
        batched.resize(size_t(ggml_nelements(alone)));
        EXPECT_TRUE(same_bits(batched, KernelGraph::get<float>(alone)));
    }
}

// The output placed over the input, with no workspace: each way must read
// all of the input before it writes its output there.
TEST_F(Conv3dKernel, OutputOverTheInputWithoutWorkspace) {
    struct Way {
        const char*         what;
        vx_ref::Conv3dShape g; // the output as large as the input
        int64_t             direct_pairs = 0;
    };
    const Way ways[] = {
        {"Winograd products", {40, 30, 3, 4, 1, 3, 3, 3, 4, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
        {"products on the input", {40, 30, 3, 4, 1, 1, 1, 3, 4, {1, 1, 1}, {0, 0, 1}, {1, 1, 1}}},
        {"tiled products", {40, 30, 3, 4, 1, 1, 3, 3, 4, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}}},
        {"Winograd 4x4 blocks", {22, 13, 3, 16, 1, 3, 3, 3, 16, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
        {"blocked direct sums", {40, 30, 3, 6, 1, 3, 3, 3, 6, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, kBlocked},
    };
    std::mt19937 rng(11);
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        const DirectPairs          pairs(way.direct_pairs);
        const vx_ref::Conv3dShape& g = way.g;
        KernelGraph                kg;
        ggml_tensor*               w = kg.tensor(GGML_TYPE_F32, g.kw, g.kh, g.kd, g.c * g.oc);
        ggml_tensor*               x = kg.tensor(GGML_TYPE_F32, g.iw, g.ih, g.id, g.c * g.n);
        ggml_tensor* node = conv_node(kg.ctx(), w, x, g);
        ASSERT_NE(node, nullptr);
        kg.finish(node);
        ASSERT_EQ(ggml_nbytes(node), ggml_nbytes(x));
        const std::vector<float> wv = random_floats(rng, size_t(ggml_nelements(w)));
        const std::vector<float> xv = random_floats(rng, size_t(ggml_nelements(x)));
        KernelGraph::set(w, wv);
        KernelGraph::set(x, xv);
        node->data = x->data;

        ggml_ext_execution_context ctx     = {GGML_EXT_ABI_VERSION, kernel_backend(), nullptr};
        ggml_tensor*               nodes[] = {node};
        ASSERT_EQ(vx_cpu::conv_3d_execute(&ctx, nodes, 1, nullptr, nullptr), GGML_STATUS_SUCCESS);
        EXPECT_TRUE(matches_direct_sum(node, xv, wv, g));
    }
}

// Steps on two back-ends at once each get scratch memory of their own, while
// the kernel keeps its blocks from one step to the next until a pass ends.
TEST_F(Conv3dKernel, StepsAtOnceOnTwoBackends) {
    const vx_ref::Conv3dShape shapes[] = {
        {26, 18, 5, 24, 1, 3, 3, 3, 32, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, // Winograd 4x4 blocks
        {20, 16, 6, 40, 1, 1, 1, 3, 48, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}}, // Winograd in time
    };
    std::mt19937 rng(13);
    struct Run {
        std::unique_ptr<KernelGraph> kg;
        ggml_tensor*                 node = nullptr;
        std::vector<float>           alone;
        ggml_backend_t               backend = nullptr;
    };
    std::vector<Run> runs;
    for (const vx_ref::Conv3dShape& g : shapes) {
        Run run;
        run.kg             = std::make_unique<KernelGraph>();
        ggml_tensor*  w    = run.kg->tensor(GGML_TYPE_F32, g.kw, g.kh, g.kd, g.c * g.oc);
        ggml_tensor*  x    = run.kg->tensor(GGML_TYPE_F32, g.iw, g.ih, g.id, g.c * g.n);
        run.node = conv_node(run.kg->ctx(), w, x, g);
        ASSERT_NE(run.node, nullptr);
        run.kg->finish(run.node);
        KernelGraph::set(w, random_floats(rng, size_t(ggml_nelements(w))));
        KernelGraph::set(x, random_floats(rng, size_t(ggml_nelements(x))));
        run.backend = extension_backend(2);
        ASSERT_EQ(ggml_backend_graph_compute(run.backend, run.kg->graph()), GGML_STATUS_SUCCESS);
        run.alone = KernelGraph::get<float>(run.node);
        runs.push_back(std::move(run));
    }
    std::vector<int> bad(runs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int step = 0; step < 6; ++step) {
                bad[i] += ggml_backend_graph_compute(runs[i].backend, runs[i].kg->graph()) != GGML_STATUS_SUCCESS ||
                          KernelGraph::get<float>(runs[i].node) != runs[i].alone;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(bad[i], 0) << "shape " << i;
    }

    // The kept blocks go back to the system when a runner's pass ends, so a
    // process that decoded one video does not hold them for good.
    class BareRunner : public GGMLRunner {
    public:
        using GGMLRunner::GGMLRunner;
        std::string get_desc() override { return "bare"; }
    };
    {
        BareRunner runner(runs[0].backend, nullptr);
        ASSERT_TRUE(runner.runner_start());
        EXPECT_GT(vx_cpu::conv_3d_scratch_kept_bytes(), 0u);
        runner.runner_end();
        EXPECT_EQ(vx_cpu::conv_3d_scratch_kept_bytes(), 0u);
    }
    for (Run& run : runs) {
        ggml_backend_free(run.backend);
    }
}

// A transformed kernel over its budget is made and used in groups of
// products: every output the same as with the whole kernel at once, on any
// thread count, and the step's scratch smaller by the kernel it no longer holds.
TEST_F(Conv3dKernel, KernelOverItsBudgetInGroups) {
    struct RestoreBudget {
        size_t bytes = vx_cpu::conv_3d_kernel_budget();
        ~RestoreBudget() { vx_cpu::set_conv_3d_kernel_budget(bytes); }
    } restore;
    const struct {
        const char*         what;
        vx_ref::Conv3dShape g;
    } cases[] = {
        {"17 output channels, two chunks, batch 2", {28, 20, 5, 200, 2, 3, 3, 3, 17, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
        {"131 output channels in two blocks", {20, 12, 4, 8, 1, 3, 3, 3, 131, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
    };
    std::vector<ggml_backend_t> others;
    for (int n : {1, 3}) {
        others.push_back(extension_backend(n));
    }
    std::mt19937 rng(17);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const vx_ref::Conv3dShape& g = c.g;
        KernelGraph                kg;
        ggml_tensor*               w = kg.tensor(GGML_TYPE_F16, g.kw, g.kh, g.kd, g.c * g.oc);
        ggml_tensor*               x = kg.tensor(GGML_TYPE_F32, g.iw, g.ih, g.id, g.c * g.n);
        ggml_tensor*               node = conv_node(kg.ctx(), w, x, g);
        ASSERT_NE(node, nullptr);
        kg.finish(node);
        std::vector<float> wv = random_floats(rng, size_t(ggml_nelements(w)));
        for (float& v : wv) {
            v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
        }
        KernelGraph::set_half(w, wv);
        const std::vector<float> xv = random_floats(rng, size_t(ggml_nelements(x)));
        KernelGraph::set(x, xv);

        const size_t kernel_bytes = size_t(36 * g.oc * g.c * g.kd) * sizeof(float);
        vx_cpu::set_conv_3d_kernel_budget(kernel_bytes);
        vx_cpu::release_conv_3d_scratch();
        ASSERT_EQ(kg.compute(), GGML_STATUS_SUCCESS);
        const size_t             whole_scratch = vx_cpu::conv_3d_scratch_kept_bytes();
        const std::vector<float> whole         = KernelGraph::get<float>(node);
        EXPECT_TRUE(matches_direct_sum(node, xv, wv, g));

        // One product a group; groups across blocks of output channels; two groups.
        for (size_t budget : {size_t(1), kernel_bytes / 5, kernel_bytes / 2 + 64}) {
            SCOPED_TRACE(budget);
            vx_cpu::set_conv_3d_kernel_budget(budget);
            vx_cpu::release_conv_3d_scratch();
            ASSERT_EQ(kg.compute(), GGML_STATUS_SUCCESS);
            // A group holds one product's kernel at least: [OC][C·KD] at most.
            EXPECT_GE(whole_scratch - vx_cpu::conv_3d_scratch_kept_bytes(),
                      kernel_bytes - std::max(budget, kernel_bytes / 36));
            EXPECT_EQ(KernelGraph::get<float>(node), whole);
            for (ggml_backend_t other : others) {
                ASSERT_EQ(ggml_backend_graph_compute(other, kg.graph()), GGML_STATUS_SUCCESS);
                EXPECT_EQ(KernelGraph::get<float>(node), whole);
            }
        }
    }
    for (ggml_backend_t other : others) {
        ggml_backend_free(other);
    }
}

// A node with a bias adds it to every output, whichever way computes it,
// outputs that see only padding included, on more threads than the output
// has rows too.
TEST_F(Conv3dKernel, AddsTheBiasOnEveryWay) {
    struct Way {
        const char*         what;
        ggml_type           kernel;
        vx_ref::Conv3dShape g;
        int64_t             direct_pairs = 0;
    };
    const Way ways[] = {
        {"direct sums, batch 2", GGML_TYPE_F16, {13, 5, 3, 5, 2, 3, 3, 3, 3, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
        {"Winograd 2x2 blocks, odd sizes", GGML_TYPE_F32, {11, 7, 1, 9, 1, 3, 3, 1, 10, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}},
        {"Winograd 4x4 blocks, batch 2, padding 2", GGML_TYPE_F16,
         {13, 11, 1, 5, 2, 3, 3, 1, 20, {1, 1, 1}, {2, 2, 0}, {1, 1, 1}}},
        {"Winograd 4x4 blocks, two output rows", GGML_TYPE_F16,
         {9, 2, 1, 7, 1, 3, 3, 1, 33, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}},
        {"Winograd in time", GGML_TYPE_F16, {6, 5, 9, 5, 1, 1, 1, 3, 7, {1, 1, 1}, {0, 0, 1}, {1, 1, 1}}},
        {"products on the input, frames in the time padding, batch 2", GGML_TYPE_F32,
         {5, 4, 3, 4, 2, 1, 1, 1, 6, {1, 1, 2}, {0, 0, 1}, {1, 1, 1}}},
        {"products on the input, 2-D", GGML_TYPE_F16, {7, 3, 1, 17, 1, 1, 1, 1, 33, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}}},
        {"tiled products", GGML_TYPE_F16, {9, 8, 3, 4, 1, 3, 3, 1, 6, {2, 2, 1}, {1, 1, 0}, {1, 1, 1}}},
        {"blocked direct sums, two output rows, batch 2", GGML_TYPE_F16,
         {53, 2, 1, 7, 2, 3, 3, 1, 13, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}, kBlocked},
        {"blocked direct sums, frames in the time padding, padding 2", GGML_TYPE_F32,
         {9, 7, 3, 5, 1, 3, 3, 1, 9, {1, 1, 1}, {2, 2, 1}, {1, 1, 1}}, kBlocked},
    };
    ggml_backend_t many = extension_backend(16);
    std::mt19937   rng(19);
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        const DirectPairs          pairs(way.direct_pairs);
        const vx_ref::Conv3dShape& g = way.g;
        KernelGraph                kg;
        ggml_tensor*               w = kg.tensor(way.kernel, g.kw, g.kh, g.kd, g.c * g.oc);
        ggml_tensor*               x = kg.tensor(GGML_TYPE_F32, g.iw, g.ih, g.id, g.c * g.n);
        ggml_tensor*               b    = kg.tensor(GGML_TYPE_F32, g.oc);
        ggml_tensor*               node = conv_node(kg.ctx(), w, x, g, b);
        ASSERT_NE(node, nullptr);
        kg.finish(node);
        ASSERT_TRUE(vx_cpu::conv_3d_supports(nullptr, node, nullptr));
        std::vector<float> wv = random_floats(rng, size_t(ggml_nelements(w)));
        for (float& v : wv) {
            v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
        }
        if (way.kernel == GGML_TYPE_F16) {
            KernelGraph::set_half(w, wv);
        } else {
            KernelGraph::set(w, wv);
        }
        const std::vector<float> xv = random_floats(rng, size_t(ggml_nelements(x)));
        const std::vector<float> bv = random_floats(rng, size_t(g.oc), -4.0f, 4.0f);
        KernelGraph::set(x, xv);
        KernelGraph::set(b, bv);
        ASSERT_EQ(kg.compute(), GGML_STATUS_SUCCESS);
        EXPECT_TRUE(matches_direct_sum(node, xv, wv, g, bv));
        ASSERT_EQ(ggml_backend_graph_compute(many, kg.graph()), GGML_STATUS_SUCCESS);
        EXPECT_TRUE(matches_direct_sum(node, xv, wv, g, bv)) << "on 16 threads";
    }
    ggml_backend_free(many);
}

// Each instruction set's body of the blocked direct sums: segments cut at
// the row's end, a last block of output channels not full, padding 2, a
// bias, more threads than output rows.
class Conv3dBlockedSums : public IsaTest {
protected:
    void SetUp() override {
        IsaTest::SetUp();
        vx_cpu::set_conv_3d_direct_pairs(kBlocked);
    }
    void TearDown() override {
        vx_cpu::set_conv_3d_direct_pairs(default_pairs_);
        IsaTest::TearDown();
    }

private:
    int64_t default_pairs_ = vx_cpu::conv_3d_direct_pairs();
};

TEST_P(Conv3dBlockedSums, MatchTheDirectSum) {
    const vx_ref::Conv3dShape shapes[] = {
        {61, 5, 1, 10, 2, 3, 3, 1, 13, {1, 1, 1}, {2, 2, 0}, {1, 1, 1}},
        {7, 3, 2, 3, 1, 3, 3, 3, 21, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
    };
    ggml_backend_t many = extension_backend(16);
    std::mt19937   rng(31);
    for (const vx_ref::Conv3dShape& g : shapes) {
        KernelGraph  kg;
        ggml_tensor* w    = kg.tensor(GGML_TYPE_F32, g.kw, g.kh, g.kd, g.c * g.oc);
        ggml_tensor* x    = kg.tensor(GGML_TYPE_F32, g.iw, g.ih, g.id, g.c * g.n);
        ggml_tensor* b    = kg.tensor(GGML_TYPE_F32, g.oc);
        ggml_tensor* node = conv_node(kg.ctx(), w, x, g, b);
        ASSERT_NE(node, nullptr);
        kg.finish(node);
        const std::vector<float> wv = random_floats(rng, size_t(ggml_nelements(w)));
        const std::vector<float> xv = random_floats(rng, size_t(ggml_nelements(x)));
        const std::vector<float> bv = random_floats(rng, size_t(g.oc), -4.0f, 4.0f);
        KernelGraph::set(w, wv);
        KernelGraph::set(x, xv);
        KernelGraph::set(b, bv);
        ASSERT_EQ(ggml_backend_graph_compute(many, kg.graph()), GGML_STATUS_SUCCESS);
        EXPECT_TRUE(matches_direct_sum(node, xv, wv, g, bv)) << g.iw << " wide";
    }
    ggml_backend_free(many);
}

VX_INSTANTIATE_ISA_TESTS(Conv3dBlockedSums);

// Unless a test sets a limit, the channel pairs at which blocked direct sums
// give way to Winograd's products are those measured for the instruction
// set: 1024 with AVX2 and the portable loops, 32768 with AVX-512 (whose body
// holds four times the output channels). Each node takes the way its pairs
// give, bit for bit that way's outputs, and matches the direct sum.
class Conv3dDefaultWay : public IsaTest {};

TEST_P(Conv3dDefaultWay, TakesTheWayMeasuredForTheInstructionSet) {
    ASSERT_LT(vx_cpu::conv_3d_direct_pairs(), 0); // the measured default
    struct Restore {
        ~Restore() { vx_cpu::set_conv_3d_direct_pairs(-1); }
    } restore;
    const bool avx512 = vx_cpu::active_isa() == vx_cpu::Isa::avx512;
    const struct {
        const char*         what;
        vx_ref::Conv3dShape g;
        bool                blocked;
    } cases[] = {
        {"20 -> 40, 800 pairs", {13, 9, 1, 20, 1, 3, 3, 1, 40, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}, true},
        {"64 -> 64, 4096 pairs", {13, 9, 1, 64, 1, 3, 3, 1, 64, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}, avx512},
        {"16 -> 384 over three frames, 18432 pairs", {9, 6, 3, 16, 1, 3, 3, 3, 384, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}},
         avx512},
        {"200 -> 200, 40000 pairs", {9, 7, 1, 200, 1, 3, 3, 1, 200, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}}, false},
    };
    std::mt19937 rng(37);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const vx_ref::Conv3dShape& g = c.g;
        KernelGraph                kg;
        ggml_tensor*               w    = kg.tensor(GGML_TYPE_F32, g.kw, g.kh, g.kd, g.c * g.oc);
        ggml_tensor*               x    = kg.tensor(GGML_TYPE_F32, g.iw, g.ih, g.id, g.c * g.n);
        ggml_tensor*               node = conv_node(kg.ctx(), w, x, g);
        ASSERT_NE(node, nullptr);
        kg.finish(node);
        const std::vector<float> wv = random_floats(rng, size_t(ggml_nelements(w)));
        const std::vector<float> xv = random_floats(rng, size_t(ggml_nelements(x)));
        KernelGraph::set(w, wv);
        KernelGraph::set(x, xv);
        ASSERT_EQ(kg.compute(), GGML_STATUS_SUCCESS);
        const std::vector<float> by_default = KernelGraph::get<float>(node);
        EXPECT_TRUE(matches_direct_sum(node, xv, wv, g));
        vx_cpu::set_conv_3d_direct_pairs(c.blocked ? kBlocked : 0);
        ASSERT_EQ(kg.compute(), GGML_STATUS_SUCCESS);
        vx_cpu::set_conv_3d_direct_pairs(-1);
        EXPECT_TRUE(same_bits(by_default, KernelGraph::get<float>(node))) << (c.blocked ? "blocked" : "Winograd");
    }
}

VX_INSTANTIATE_ISA_TESTS(Conv3dDefaultWay);

TEST_F(Conv3dKernel, LeavesOtherNodesToTheBackend) {
    KernelGraph  g;
    ggml_tensor* x = g.tensor(GGML_TYPE_F32, 6, 5, 4, 3);
    // A BF16 kernel, and a kernel that is a strided view.
    ggml_tensor* bf16 = ggml_conv_3d_direct(g.ctx(), g.tensor(GGML_TYPE_BF16, 3, 3, 3, 6), x, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3,
                                            1, 2);
    EXPECT_FALSE(vx_cpu::conv_3d_supports(nullptr, bf16, nullptr));
    ggml_tensor* wide    = g.tensor(GGML_TYPE_F32, 4, 3, 3, 6);
    ggml_tensor* view    = ggml_view_4d(g.ctx(), wide, 3, 3, 3, 6, wide->nb[1], wide->nb[2], wide->nb[3], 0);
    ggml_tensor* strided = ggml_conv_3d_direct(g.ctx(), view, x, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 2);
    EXPECT_FALSE(vx_cpu::conv_3d_supports(nullptr, strided, nullptr));
    // The program's node refuses what its inference refuses.
    VXConv3dAttributes a{{1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 4};
    ggml_tensor*       srcs[2] = {g.tensor(GGML_TYPE_F16, 3, 3, 3, 6), x};
    EXPECT_EQ(ggml_ext_op_create(g.ctx(), vx_ggml_conv_3d_op(), srcs, 2, &a), nullptr); // 4 does not divide 6
    a.in_channels = 3;
    srcs[0]       = g.tensor(GGML_TYPE_F16, 3, 3, 5, 6);
    EXPECT_EQ(ggml_ext_op_create(g.ctx(), vx_ggml_conv_3d_op(), srcs, 2, &a), nullptr); // 5 frames of kernel, 4 of input
    // A bias must hold one F32 value per output channel.
    srcs[0]             = g.tensor(GGML_TYPE_F16, 3, 3, 3, 6);
    ggml_tensor* with[] = {srcs[0], x, g.tensor(GGML_TYPE_F32, 3)};
    EXPECT_EQ(ggml_ext_op_create(g.ctx(), vx_ggml_conv_3d_op(), with, 3, &a), nullptr); // 2 output channels
    with[2] = g.tensor(GGML_TYPE_F16, 2);
    EXPECT_EQ(ggml_ext_op_create(g.ctx(), vx_ggml_conv_3d_op(), with, 3, &a), nullptr);
    with[2] = g.tensor(GGML_TYPE_F32, 2);
    EXPECT_NE(ggml_ext_op_create(g.ctx(), vx_ggml_conv_3d_op(), with, 3, &a), nullptr);
}

} // namespace
