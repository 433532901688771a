// CPU kernels of the int8 linear layer and of rotate-and-quantise: the
// documented examples and agreement with a plain transcription on random
// shapes, for every instruction set.
#include "kernel_fixture.h"
#include "reference.h"

using namespace vx_test;

namespace {

// Runs the rotate-and-quantise node and the int8 linear node on fixed and random rows and compares
// their output with the plain versions in vx_ref. quantize_node() computes a one-node graph and
// separates the row scales from the packed bytes, and the quantiser tests check both. The linear
// test supplies its activation in one of three forms, but reduces each to the same bytes and
// scales for the reference. Both suites are parameterised, so their bodies run once for each
// instantiated instruction set.
struct Quantized {
    std::vector<int8_t> bytes; // the node's bytes
    std::vector<float>  scales;
};

// Rotates and quantises rows x (R rows of K values) through a graph node.
Quantized quantize_node(const std::vector<float>& x, int64_t rows, int64_t k, int32_t group) {
    KernelGraph         g;
    ggml_tensor*        in   = g.tensor(GGML_TYPE_F32, k, rows);
    VXConvrotAttributes a    = {group};
    ggml_tensor*        node = ggml_ext_op_create(g.ctx(), vx_ggml_convrot_op(), &in, 1, &a);
    EXPECT_NE(node, nullptr);
    // A failed creation returns an empty result, since ASSERT cannot be used in a function with a
    // return value. Callers therefore check the size before they index into it.
    if (node == nullptr) {
        return {};
    }
    g.finish(node);
    KernelGraph::set(in, x);
    EXPECT_EQ(g.compute(), GGML_STATUS_SUCCESS);
    Quantized out;
    out.bytes = KernelGraph::get<int8_t>(node);
    out.scales.resize(rows);
    // The scales start after the data rows, whose count is rounded up to a multiple of 4: for 5
    // rows of 8 bytes that is byte 64. memcpy reads the floats out of a byte vector without
    // alignment or aliasing trouble.
    std::memcpy(out.scales.data(), out.bytes.data() + k * vx_ref::round_up4(rows), 4 * rows);
    return out;
}

using QuantizeTest = IsaTest;

TEST_P(QuantizeTest, DocumentedRows) {
    // Group 4, row (1, 0, 0, 0): rotated to (0.5, 0.5, 0.5, -0.5), scale 0.5/127.
    Quantized q = quantize_node({1, 0, 0, 0}, 1, 4, 4);
    ASSERT_EQ(q.scales.size(), 1u);
    EXPECT_EQ(q.scales[0], 0.5f / 127.0f);
    EXPECT_EQ(std::vector<int8_t>(q.bytes.begin(), q.bytes.begin() + 4), (std::vector<int8_t>{127, 127, 127, -127}));

    // Halfway values round to even: with scale 1 (amax 127), 2.5 -> 2, -2.5 -> -2, 3.5 -> 4.
    q = quantize_node({127, 2.5f, -2.5f, 3.5f, -127, 0.5f, 1.5f, 0}, 1, 8, 1);
    ASSERT_EQ(q.scales.size(), 1u);
    EXPECT_EQ(q.scales[0], 1.0f);
    EXPECT_EQ(std::vector<int8_t>(q.bytes.begin(), q.bytes.begin() + 8),
              (std::vector<int8_t>{127, 2, -2, 4, -127, 0, 2, 0}));

    // A row so small that 1/scale overflows keeps its zeros (0 * inf would give -127).
    const std::vector<float> tiny = {1e-38f, 0.0f, -5e-39f, 0.0f};
    // The scale is 1e-38/127, about 7.9e-41, and its inverse of about 1.3e40 is beyond the float
    // range, so it becomes infinite.
    q                             = quantize_node(tiny, 1, 4, 1);
    ASSERT_EQ(q.scales.size(), 1u);
    std::vector<int8_t> expected(4);
    EXPECT_EQ(q.scales[0], vx_ref::quantize_row(tiny.data(), 4, 1, expected.data()));
    EXPECT_EQ(std::vector<int8_t>(q.bytes.begin(), q.bytes.begin() + 4), expected);
    // Fixed values are checked as well, because the expected row comes from the reference and
    // would otherwise go unproven.
    EXPECT_EQ(expected[0], 127);
    EXPECT_EQ(expected[1], 0);
    EXPECT_EQ(expected[3], 0);

    // A row of zeros gives zero bytes and scale 0.
    q = quantize_node(std::vector<float>(16, 0.0f), 1, 16, 16);
    ASSERT_EQ(q.scales.size(), 1u);
    EXPECT_EQ(q.scales[0], 0.0f);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(q.bytes[i], 0);
    }
}

TEST_P(QuantizeTest, PackedRowsLayout) {
    // R = 5, K = 8: 8 data rows (5..7 zero), then 3 rows holding the five scales at bytes 64..83.
    std::mt19937             rng(5);
    const std::vector<float> x = random_floats(rng, 5 * 8);
    KernelGraph              g;
    ggml_tensor*             in   = g.tensor(GGML_TYPE_F32, 8, 5);
    VXConvrotAttributes      a    = {4};
    ggml_tensor*             node = ggml_ext_op_create(g.ctx(), vx_ggml_convrot_op(), &in, 1, &a);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->ne[0], 8);
    // 8 data rows plus 3 for the scales: five floats take 20 bytes, which need three rows of 8.
    EXPECT_EQ(node->ne[1], 11);
    g.finish(node);
    KernelGraph::set(in, x);
    // Padding rows must be written even when the buffer held garbage.
    ggml_backend_tensor_memset(node, 0x5A, 0, ggml_nbytes(node));
    ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);
    const std::vector<int8_t> got = KernelGraph::get<int8_t>(node);
    const std::vector<int8_t> ref = vx_ref::pack_rows(x, 5, 8, 4);
    // 84 bytes are 64 of data and 20 of scales. The last 4 bytes of the final row carry nothing
    // and are not compared.
    EXPECT_EQ(std::vector<int8_t>(got.begin(), got.begin() + 84), std::vector<int8_t>(ref.begin(), ref.begin() + 84));
}

TEST_P(QuantizeTest, RandomShapesMatchReference) {
    std::mt19937 rng(11);
    struct Shape {
        int64_t rows, k;
        int32_t group;
    };
    // The widths are multiples of the group, and several row counts are not multiples of 4, so
    // that padding rows occur. Group 1 leaves the values unrotated, which allows the odd width 37.
    for (Shape s : {Shape{1, 4, 4}, Shape{3, 20, 4}, Shape{7, 48, 16}, Shape{5, 192, 64}, Shape{9, 768, 256},
                    Shape{6, 37, 1}, Shape{2, 256, 256}, Shape{4, 1024, 64}}) {
        SCOPED_TRACE(testing::Message() << "rows " << s.rows << " k " << s.k << " group " << s.group);
        std::vector<float> x = random_floats(rng, s.rows * s.k, -3.0f, 3.0f);
        x[0]                 = 0.0f; // keep a zero and a large outlier in the data
        // The outlier sets the scale of its whole row. Without rotation the other values, at most
        // 3 in size, then land within about 10 steps of zero, as 3 * 127 / 40 is 9.5.
        x[x.size() / 2]      = 40.0f;
        const Quantized           q   = quantize_node(x, s.rows, s.k, s.group);
        ASSERT_FALSE(q.bytes.empty());
        const std::vector<int8_t> ref = vx_ref::pack_rows(x, s.rows, s.k, s.group);
        // The comparison ends with the last scale: 3 rows of 20 give 4 * 20 + 12 = 92 bytes, and
        // what remains of the scale row is left out.
        const size_t              n   = static_cast<size_t>(s.k * vx_ref::round_up4(s.rows) + 4 * s.rows);
        EXPECT_EQ(std::vector<int8_t>(q.bytes.begin(), q.bytes.begin() + n),
                  std::vector<int8_t>(ref.begin(), ref.begin() + n));
    }
}

VX_INSTANTIATE_ISA_TESTS(QuantizeTest);

// ---- vx.linear_i8.v1 ----------------------------------------------------------------

enum class Activation { f32, packed, i8_with_scale };

// k is the input width, shared by activation and weight, and n the number of weight rows and so of
// outputs per row. The scale and bias, when present, hold one value for each of the n outputs.
struct LinearCase {
    int64_t    rows, k, n;
    int32_t    group;
    Activation activation;
    bool       weight_scale, bias;
};

using LinearI8Test = IsaTest;

TEST_P(LinearI8Test, RandomShapesMatchReference) {
    std::mt19937 rng(21);
    const LinearCase cases[] = {
        {1, 64, 1, 0, Activation::f32, false, false},
        {5, 80, 7, 4, Activation::f32, true, true},
        {67, 136, 70, 0, Activation::f32, true, false},
        {13, 256, 33, 64, Activation::packed, false, true},
        {4, 1000, 9, 0, Activation::i8_with_scale, true, true},
        {70, 512, 130, 256, Activation::packed, true, true},
        {3, 17, 5, 1, Activation::f32, false, true},
    };
    for (const LinearCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << " k " << c.k << " n " << c.n << " group " << c.group
                                        << " activation " << int(c.activation));
        const std::vector<float>  x      = random_floats(rng, c.rows * c.k, -2.0f, 2.0f);
        const std::vector<int8_t> w      = random_bytes<int8_t>(rng, c.n * c.k); // -128 included
        const std::vector<float>  wscale = random_floats(rng, c.n, 0.5f, 2.0f);
        const std::vector<float>  bias   = random_floats(rng, c.n);

        KernelGraph    g;
        ggml_tensor*   weight = g.tensor(GGML_TYPE_I8, c.k, c.n);
        // Sources are told apart by position and flags alone, so they must be appended in this
        // order: weight, input, input scale, weight scale, bias. The case with 4 rows of 1000
        // fills all five places.
        ggml_tensor*   srcs[5];
        int            n_srcs = 0;
        VXI8Attributes a      = {c.rows, 1, 1, c.group, 0};
        srcs[n_srcs++]        = weight;
        // Whatever the form of the activation, the reference gets it as rows * k bytes without
        // padding and one scale for each row.
        std::vector<int8_t> q_ref(c.rows * c.k);
        std::vector<float>  s_ref(c.rows);
        ggml_tensor*        input = nullptr;
        ggml_tensor*        iscale = nullptr;
        std::vector<int8_t> packed;
        std::vector<int8_t> raw;
        std::vector<float>  raw_scale;
        switch (c.activation) {
        case Activation::f32:
            input = g.tensor(GGML_TYPE_F32, c.k, c.rows);
            for (int64_t r = 0; r < c.rows; ++r) {
                s_ref[r] = vx_ref::quantize_row(x.data() + r * c.k, c.k, c.group, q_ref.data() + r * c.k);
            }
            break;
        case Activation::packed:
            packed = vx_ref::pack_rows(x, c.rows, c.k, c.group);
            // The tensor height counts the padding and scale rows too: 13 rows occupy 16 data
            // rows, and the scales follow. The true row count reaches the node only through the
            // attributes.
            input  = g.tensor(GGML_TYPE_I8, c.k, int64_t(packed.size()) / c.k);
            a.flags |= VX_I8_INPUT_QUANTIZED;
            // Only the first rows * k bytes are copied, which stops short of the padding rows.
            std::memcpy(q_ref.data(), packed.data(), q_ref.size());
            for (int64_t r = 0; r < c.rows; ++r) {
                s_ref[r] = vx_ref::packed_scale(packed, c.rows, c.k, r);
            }
            break;
        case Activation::i8_with_scale:
            // Bytes and scales are drawn directly here, so no quantiser takes part and the case
            // tests the multiplication by itself.
            raw       = random_bytes<int8_t>(rng, c.rows * c.k);
            raw_scale = random_floats(rng, c.rows, 0.01f, 0.1f);
            input     = g.tensor(GGML_TYPE_I8, c.k, c.rows);
            iscale    = g.tensor(GGML_TYPE_F32, c.rows);
            a.flags |= VX_I8_HAS_INPUT_SCALE;
            q_ref = raw;
            s_ref = raw_scale;
            break;
        }
        srcs[n_srcs++] = input;
        if (iscale) {
            srcs[n_srcs++] = iscale;
        }
        ggml_tensor* ws = nullptr;
        ggml_tensor* b  = nullptr;
        if (c.weight_scale) {
            // The handle is kept because the values are written only after the graph is finished;
            // ws and b also tell later whether the reference gets a scale or a bias.
            ws = srcs[n_srcs++] = g.tensor(GGML_TYPE_F32, c.n);
            a.flags |= VX_I8_HAS_WEIGHT_SCALE;
        }
        if (c.bias) {
            b = srcs[n_srcs++] = g.tensor(GGML_TYPE_F32, c.n);
            a.flags |= VX_I8_HAS_BIAS;
        }
        ggml_tensor* node = ggml_ext_op_create(g.ctx(), vx_ggml_i8_op(), srcs, n_srcs, &a);
        ASSERT_NE(node, nullptr);
        g.finish(node);
        KernelGraph::set(weight, w);
        // The tensors are filled in a second switch, since the node must exist and the graph be
        // finished first.
        switch (c.activation) {
        case Activation::f32:
            KernelGraph::set(input, x);
            break;
        case Activation::packed:
            KernelGraph::set(input, packed);
            break;
        case Activation::i8_with_scale:
            KernelGraph::set(input, raw);
            KernelGraph::set(iscale, raw_scale);
            break;
        }
        if (ws) {
            KernelGraph::set(ws, wscale);
        }
        if (b) {
            KernelGraph::set(b, bias);
        }
        ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);
        // An absent weight scale or bias is passed as a null pointer, in step with the flags left
        // unset on the node.
        const std::vector<float> ref = vx_ref::linear_i8(q_ref.data(), s_ref.data(), w, c.rows, c.k, c.n,
                                                         ws ? wscale.data() : nullptr, b ? bias.data() : nullptr);
        // The floats must agree in every bit, so a change to the order of the kernel's float
        // operations can fail here even if it is as accurate.
        EXPECT_TRUE(same_bits(KernelGraph::get<float>(node), ref));
    }
}

// Rows of zeros quantise to zero bytes with scale 0, so the random weights must drop out and each
// of the two output rows must be the bias exactly.
TEST_P(LinearI8Test, ZeroRowGivesBias) {
    KernelGraph    g;
    ggml_tensor*   weight = g.tensor(GGML_TYPE_I8, 32, 3);
    ggml_tensor*   input  = g.tensor(GGML_TYPE_F32, 32, 2);
    ggml_tensor*   bias   = g.tensor(GGML_TYPE_F32, 3);
    ggml_tensor*   srcs[] = {weight, input, bias};
    VXI8Attributes a      = {2, 1, 1, 16, VX_I8_HAS_BIAS};
    ggml_tensor*   node   = ggml_ext_op_create(g.ctx(), vx_ggml_i8_op(), srcs, 3, &a);
    ASSERT_NE(node, nullptr);
    g.finish(node);
    std::mt19937 rng(3);
    KernelGraph::set(weight, random_bytes<int8_t>(rng, 96));
    KernelGraph::set(input, std::vector<float>(64, 0.0f));
    KernelGraph::set(bias, std::vector<float>{1.5f, -2.0f, 0.25f});
    ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);
    EXPECT_EQ(KernelGraph::get<float>(node), (std::vector<float>{1.5f, -2.0f, 0.25f, 1.5f, -2.0f, 0.25f}));
}

// An output placed over its own weight is computed aside and copied back;
// written in place, rows computed later would read overwritten weights.
TEST_P(LinearI8Test, OutputOverWeightGoesThroughWorkspace) {
    const int64_t  rows = 3, k = 64, n = 16;
    KernelGraph    g;
    ggml_tensor*   weight = g.tensor(GGML_TYPE_I8, k, n);
    ggml_tensor*   input  = g.tensor(GGML_TYPE_F32, k, rows);
    ggml_tensor*   srcs[] = {weight, input};
    VXI8Attributes a      = {rows, 1, 1, 0, 0};
    ggml_tensor*   node   = ggml_ext_op_create(g.ctx(), vx_ggml_i8_op(), srcs, 2, &a);
    ASSERT_NE(node, nullptr);
    g.finish(node);
    std::mt19937              rng(4);
    const std::vector<int8_t> w = random_bytes<int8_t>(rng, k * n);
    const std::vector<float>  x = random_floats(rng, k * rows);
    KernelGraph::set(weight, w);
    KernelGraph::set(input, x);
    // The aliased output has to fit in the weight's buffer: 3 * 16 floats take 192 bytes, the
    // weight 64 * 16 = 1024.
    ASSERT_LE(ggml_nbytes(node), ggml_nbytes(weight));
    // The pointer is changed after the graph is finished and the inputs are written, and before
    // the compute, so that the run itself sees the overlap.
    node->data = weight->data; // the output aliases the weight

    std::vector<int8_t> q(rows * k);
    std::vector<float>  s(rows);
    for (int64_t r = 0; r < rows; ++r) {
        s[r] = vx_ref::quantize_row(x.data() + r * k, k, 0, q.data() + r * k);
    }
    // The reference reads the vector w, not the tensor, whose first bytes are overwritten by the
    // output during the compute.
    const std::vector<float> ref = vx_ref::linear_i8(q.data(), s.data(), w, rows, k, n, nullptr, nullptr);
    ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);
    EXPECT_TRUE(same_bits(KernelGraph::get<float>(node), ref));
}

VX_INSTANTIATE_ISA_TESTS(LinearI8Test);

} // namespace
