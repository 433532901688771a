// The integer products' vector bodies (AVX2, AVX-512 VNNI) against their
// portable loops, bit for bit, for every weight type: shapes whose weight
// rows and activation rows end off the bodies' register blocks and tiles,
// one block of 32 (or 256) of the shared width, part of a block of the
// width, several; Q8_0 weights at -128 (beyond what the quantiser writes),
// and Q8_0 activations held in bytes as well as in 16 bits (the AVX-512 body
// and the portable loops read either);
// result rows wider than the product, whose extra values stay untouched.
#include "kernel_fixture.h"

#include "core/cpu/product_int8.h"

#include <cmath>

using namespace vx_test;

namespace {

class Int8ProductBodies : public ::testing::TestWithParam<vx_cpu::Isa> {
protected:
    void TearDown() override { vx_cpu::cap_isa(vx_cpu::Isa::avx512); }
};

// y (n values of every ldy, m rows; the rest keeps its 42s) from the body of
// `isa`, the activations quantised under the same cap (their layout may
// depend on it) in the layout int8_product reads for weights of `layout`.
std::vector<float> product(vx_cpu::Isa isa, ggml_type type, ggml_type layout, const std::vector<uint8_t>& w,
                           int64_t n, int64_t k, const std::vector<float>& x, int64_t m, int64_t ldy) {
    vx_cpu::cap_isa(isa);
    const int64_t        padded = vx_cpu::int8_padded_rows(m);
    std::vector<uint8_t> q(vx_cpu::int8_rows_bytes(padded, k, layout)); // rows past m stay zeros
    const vx_cpu::Int8Rows rows = vx_cpu::int8_rows(q.data(), padded, k, layout);
    vx_cpu::quantize_rows(x.data(), k, m, k, rows);
    std::vector<uint8_t> scratch(vx_cpu::int8_product_scratch_bytes(n));
    std::vector<float>   y(static_cast<size_t>(m * ldy), 42.0f);
    vx_cpu::int8_product(type, w.data(), ggml_row_size(type, k), n, k, rows, m, y.data(), ldy, scratch.data());
    vx_cpu::cap_isa(vx_cpu::Isa::avx512);
    return y;
}

TEST_P(Int8ProductBodies, GiveThePortableLoopsBits) {
    const vx_cpu::Isa isa = GetParam();
    if (isa > vx_cpu::detected_isa()) {
        GTEST_SKIP() << "the processor has no " << (isa == vx_cpu::Isa::avx512 ? "AVX-512 with VNNI" : "AVX2 with FMA");
    }
    struct Shape {
        const char* what;
        int64_t     k32, k256, n, m;
    };
    const Shape shapes[] = {
        {"one block, one output", 32, 256, 1, 1},
        {"part of a block of the width; weight rows off sixteen, seven activation rows", 544, 768, 70, 7},
        {"blocks of the width and part of one; rows past a chunk of activation rows", 1088, 1280, 100, 50},
        {"weight rows past a packed tile", 96, 512, 130, 13},
        {"three groups of sixteen weight rows, six activation rows", 512, 256, 48, 6},
        {"many activation rows", 64, 256, 64, 97},
    };
    std::mt19937 rng(17);
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
                           GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q6_K}) {
        for (const Shape& s : shapes) {
            SCOPED_TRACE(testing::Message() << ggml_type_name(type) << ": " << s.what);
            const int64_t        k = ggml_blck_size(type) == 256 ? s.k256 : s.k32, ldy = s.n + 3;
            std::vector<uint8_t> w(ggml_row_size(type, k) * s.n);
            ggml_get_type_traits(type)->from_float_ref(random_floats(rng, s.n * k).data(), w.data(), s.n * k);
            if (type == GGML_TYPE_Q8_0) {
                for (size_t b = 0; b < w.size(); b += 34) {
                    w[b + 2 + b % 32] = 0x80; // one value of -128 a block
                }
            }
            std::vector<float> x = random_floats(rng, s.m * k);
            x[0]                 = 100.0f; // a block whose other values round to few steps
            const std::vector<float> portable = product(vx_cpu::Isa::scalar, type, type, w, s.n, k, x, s.m, ldy);
            EXPECT_TRUE(same_bits(product(isa, type, type, w, s.n, k, x, s.m, ldy), portable));
            if (type == GGML_TYPE_Q8_0 && isa == vx_cpu::Isa::avx512) {
                // Activations held in bytes, as for the other types.
                EXPECT_TRUE(same_bits(product(isa, type, GGML_TYPE_Q4_0, w, s.n, k, x, s.m, ldy),
                                      product(vx_cpu::Isa::scalar, type, GGML_TYPE_Q4_0, w, s.n, k, x, s.m, ldy)));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, Int8ProductBodies, ::testing::Values(vx_cpu::Isa::avx2, vx_cpu::Isa::avx512),
                         vx_test::isa_param_name);

} // namespace
