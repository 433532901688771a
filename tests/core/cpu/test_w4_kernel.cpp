// CPU kernel of the 4-bit linear layer: nibble decoding, the sign of zero
// results, and agreement with a plain transcription on random shapes, for
// every instruction set.
#include "kernel_fixture.h"
#include "reference.h"

#include <cmath>

using namespace vx_test;

namespace {

struct W4Case {
    int64_t rows, kb, n;
    int32_t kind;
    bool    bias;
};

struct W4Data {
    std::vector<float>   x;        // rows x K activations before quantisation
    std::vector<int8_t>  packed;   // packed rows
    std::vector<uint8_t> weight;   // n x kb
    std::vector<float>   scale;    // kind 1: n scales; kind 2: 16 codebook entries
    std::vector<float>   cscale;   // kind 2: n channel scales
    std::vector<uint8_t> relative; // kind 2: n x K/16 F8 E4M3 values
    std::vector<float>   bias;
};

// Runs one 4-bit node on the given packed rows.
std::vector<float> run_w4(const W4Case& c, const W4Data& d) {
    const int64_t  k = 2 * c.kb;
    KernelGraph    g;
    ggml_tensor*   weight = g.tensor(GGML_TYPE_I8, c.kb, c.n);
    ggml_tensor*   input  = g.tensor(GGML_TYPE_I8, k, int64_t(d.packed.size()) / k);
    ggml_tensor*   srcs[6];
    int            n_srcs = 0;
    srcs[n_srcs++]        = weight;
    srcs[n_srcs++]        = input;
    ggml_tensor* scale    = srcs[n_srcs++] = g.tensor(GGML_TYPE_F32, c.kind == VX_W4_CODEBOOK ? 16 : c.n);
    ggml_tensor* cscale   = nullptr;
    ggml_tensor* relative = nullptr;
    ggml_tensor* bias     = nullptr;
    if (c.kind == VX_W4_CODEBOOK) {
        cscale   = srcs[n_srcs++] = g.tensor(GGML_TYPE_F32, c.n);
        relative = srcs[n_srcs++] = g.tensor(GGML_TYPE_F8_E4M3, c.kb / 8, c.n);
    }
    if (c.bias) {
        bias = srcs[n_srcs++] = g.tensor(GGML_TYPE_F32, c.n);
    }
    VXW4Attributes a    = {c.rows, 1, 1, c.kind, c.bias ? 1 : 0};
    ggml_tensor*   node = ggml_ext_op_create(g.ctx(), vx_ggml_w4_op(), srcs, n_srcs, &a);
    EXPECT_NE(node, nullptr);
    if (node == nullptr) {
        return {};
    }
    g.finish(node);
    KernelGraph::set(weight, d.weight);
    KernelGraph::set(input, d.packed);
    KernelGraph::set(scale, d.scale);
    if (cscale) {
        KernelGraph::set(cscale, d.cscale);
        KernelGraph::set(relative, d.relative);
    }
    if (bias) {
        KernelGraph::set(bias, d.bias);
    }
    EXPECT_EQ(g.compute(), GGML_STATUS_SUCCESS);
    return KernelGraph::get<float>(node);
}

W4Data random_data(std::mt19937& rng, const W4Case& c) {
    W4Data d;
    d.x      = random_floats(rng, c.rows * 2 * c.kb, -2.0f, 2.0f);
    d.packed = vx_ref::pack_rows(d.x, c.rows, 2 * c.kb, 0);
    d.weight = random_bytes<uint8_t>(rng, c.n * c.kb);
    if (c.kind == VX_W4_CODEBOOK) {
        d.scale  = random_floats(rng, 16, -1.5f, 1.5f);
        d.cscale = random_floats(rng, c.n, 0.01f, 0.1f);
        // F8 E4M3 scales between about 1/8 and 8: sign bit clear, exponents 4..10.
        std::uniform_int_distribution<int> e(4, 10), m(0, 7);
        for (int64_t i = 0; i < c.n * (c.kb / 8); ++i) {
            d.relative.push_back(static_cast<uint8_t>((e(rng) << 3) | m(rng)));
        }
    } else {
        d.scale = random_floats(rng, c.n, 0.01f, 0.1f);
    }
    d.bias = random_floats(rng, c.n);
    return d;
}

std::vector<float> reference(const W4Case& c, const W4Data& d) {
    const float* bias = c.bias ? d.bias.data() : nullptr;
    if (c.kind == VX_W4_CODEBOOK) {
        return vx_ref::linear_w4_codebook(d.packed, c.rows, d.weight, c.kb, c.n, d.scale, d.cscale, d.relative, bias);
    }
    return vx_ref::linear_w4_scale(d.packed, c.rows, d.weight, c.kb, c.n, d.scale, bias);
}

using W4Test = IsaTest;

TEST_P(W4Test, ChannelScaleRandomShapesExact) {
    std::mt19937 rng(31);
    for (const W4Case& c : {W4Case{1, 8, 1, 1, false}, W4Case{5, 40, 9, 1, true}, W4Case{66, 64, 70, 1, true},
                            W4Case{7, 100, 4, 1, false}, W4Case{33, 512, 65, 1, true}}) {
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << " kb " << c.kb << " n " << c.n);
        const W4Data d = random_data(rng, c);
        EXPECT_TRUE(same_bits(run_w4(c, d), reference(c, d)));
    }
}

TEST_P(W4Test, CodebookRandomShapes) {
    std::mt19937 rng(37);
    for (const W4Case& c : {W4Case{1, 8, 1, 2, false}, W4Case{5, 16, 9, 2, true}, W4Case{35, 64, 70, 2, true},
                            W4Case{40, 256, 5, 2, false}}) {
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << " kb " << c.kb << " n " << c.n);
        const W4Data d = random_data(rng, c);
        EXPECT_TRUE(near_relative(run_w4(c, d), reference(c, d), 1e-6));
    }
}

// Weight byte 0xF1: element 0 is the low nibble (1), element 1 the high one (-1).
TEST_P(W4Test, NibbleOrderAndSign) {
    const W4Case c = {1, 8, 1, 1, false};
    W4Data       d;
    d.x = std::vector<float>(16, 0.0f);
    d.x[0] = 127.0f; // quantises to 127 with scale 1
    d.x[1] = 100.0f; // quantises to 100
    d.packed = vx_ref::pack_rows(d.x, 1, 16, 0);
    d.weight = std::vector<uint8_t>(8, 0);
    d.weight[0] = 0xF1;
    d.scale  = {1.0f};
    EXPECT_EQ(run_w4(c, d), std::vector<float>{127.0f - 100.0f});
}

// Codebook byte 0xF0: element 0 uses entry 0, element 1 entry 15.
TEST_P(W4Test, CodebookNibbleOrder) {
    const W4Case c = {1, 8, 1, 2, false};
    W4Data       d;
    d.x = std::vector<float>(16, 0.0f);
    d.x[0] = 127.0f;
    d.x[1] = 1.0f;
    d.packed   = vx_ref::pack_rows(d.x, 1, 16, 0);
    d.weight   = std::vector<uint8_t>(8, 0);
    d.weight[0] = 0xF0;
    d.scale    = std::vector<float>(16, 0.0f);
    d.scale[0]  = 2.0f;
    d.scale[15] = 1000.0f;
    d.cscale   = {1.0f};
    d.relative = {0x38}; // 1.0 in F8 E4M3
    EXPECT_EQ(run_w4(c, d), std::vector<float>{127.0f * 2.0f + 1.0f * 1000.0f});
}

// A zero product times a negative channel scale is -0; adding 0 without bias makes it +0.
TEST_P(W4Test, NegativeZeroBecomesPositive) {
    const W4Case c = {1, 8, 1, 1, false};
    W4Data       d;
    std::mt19937 rng(2);
    d.x      = random_floats(rng, 16);
    d.packed = vx_ref::pack_rows(d.x, 1, 16, 0);
    d.weight = std::vector<uint8_t>(8, 0);
    d.scale  = {-1.0f};
    const std::vector<float> y = run_w4(c, d);
    ASSERT_EQ(y.size(), 1u);
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_FALSE(std::signbit(y[0]));
}

VX_INSTANTIATE_ISA_TESTS(W4Test);

} // namespace
