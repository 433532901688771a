// CPU kernel of large matrix products (the packed product, or OpenBLAS
// without AVX2): which products it takes, its results against a
// double-precision product for every weight type it widens, with broadcast
// planes, strided activation rows, ragged edges, and tiles cut along the
// weight rows or, with few of those, the activation rows, and the same bits
// from the packed product's vector blocks and portable loops. Quantised
// weights on AVX2 meet activations quantised to 8 bits in blocks of 32: their
// results are checked against a double-precision sum of the weights'
// dequantised values times the activations after that rounding, and the
// rounding itself against its definition. Each vector body (AVX2, AVX-512)
// gives the portable loops' bits.
#include "kernel_fixture.h"

#include "core/cpu/mul_mat_blas.h"
#include "core/cpu/product_int8.h"
#include "core/cpu/product_packed.h"
#include "ggml-ext-plan-impl.h"

#include <algorithm>
#include <cmath>

using namespace vx_test;

namespace {

const char* kKernel = "vx.mul_mat_blas.cpu.v1";

// Name of the kernel that the plan gives the graph's only product, or "" when
// the CPU back-end computes it itself.
std::string product_kernel(KernelGraph& g) {
    ggml_ext_plan* plan = ggml_ext_plan_create(kernel_backend(), g.graph(), nullptr, false);
    std::string    name;
    for (const ggml_ext_step& step : plan != nullptr ? plan->steps : std::vector<ggml_ext_step>()) {
        if (step.nodes[0]->op == GGML_OP_MUL_MAT) {
            name = step.kernel->name;
        }
    }
    ggml_ext_plan_free(plan);
    return name;
}

// Weight rows widened to F32 exactly as stored.
std::vector<float> widened(const ggml_tensor* w, const std::vector<uint8_t>& bytes) {
    std::vector<float> out(ggml_nelements(w));
    if (w->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
    } else {
        ggml_get_type_traits(w->type)->to_float(bytes.data(), out.data(), ggml_nelements(w));
    }
    return out;
}

// Whether the kernel quantises the activations for this weight type.
bool quantises_activations(ggml_type type) {
    return vx_cpu::packed_product_available() && vx_cpu::int8_product_type(type);
}

// The activation rows (k of every `row` values) as the integer products read
// them: each value rounded to its block's 8-bit grid, and per row the sum of
// the values' magnitudes.
std::vector<float> rounded_activations(const std::vector<float>& x, int64_t k, int64_t row, int64_t rows) {
    std::vector<int16_t> q(k);
    std::vector<float>   scale(k / 32), sum(k / 32), out(rows * row);
    for (int64_t r = 0; r < rows; ++r) {
        vx_cpu::quantize_rows(x.data() + r * row, row, 1, k,
                              vx_cpu::Int8Rows{q.data(), nullptr, scale.data(), sum.data()});
        for (int64_t l = 0; l < k; ++l) {
            out[r * row + l] = float(q[l]) * scale[l / 32];
        }
    }
    return out;
}

struct ProductCase {
    const char* what;
    ggml_type   type;
    int64_t     k, n, w_planes, m, x_planes;
    int64_t     x_row;           // values between activation rows (>= k)
    bool        extreme = false; // weights at their types' largest values, activations all 1
};

// Once per instruction set: the packed product's AVX2 blocks and its
// portable loops (OpenBLAS takes the products only on machines without AVX2).
class MulMatBlasIsa : public IsaTest {};

TEST_P(MulMatBlasIsa, ProductsMatchDoublePrecision) {
    const ProductCase cases[] = {
        {"f32", GGML_TYPE_F32, 256, 256, 1, 256, 1, 256},
        {"q4_0 weight planes shared by two activation planes each", GGML_TYPE_Q4_0, 256, 128, 2, 160, 4, 256},
        {"q8_0 with strided activation rows", GGML_TYPE_Q8_0, 256, 256, 1, 256, 1, 300},
        {"bf16 cut into tiles of weight rows", GGML_TYPE_BF16, 2048, 2100, 1, 32, 1, 2048},
        {"f32 with few weight rows: tiles of activation rows", GGML_TYPE_F32, 256, 40, 1, 2048, 1, 256},
        {"f32 with ragged edges: widths, weight rows and activation rows off every block", GGML_TYPE_F32, 300, 250,
         1, 233, 1, 301},
        {"q8_0 with part of a block of the width left over", GGML_TYPE_Q8_0, 544, 200, 1, 190, 1, 560},
        {"q4_1 with ragged weight and activation rows", GGML_TYPE_Q4_1, 576, 250, 1, 233, 1, 576},
        {"q5_0", GGML_TYPE_Q5_0, 1056, 144, 1, 120, 1, 1056},
        {"q5_1 weight planes shared by two activation planes each", GGML_TYPE_Q5_1, 256, 128, 2, 160, 4, 256},
        {"q4_K across blocks of the width", GGML_TYPE_Q4_K, 1280, 200, 1, 130, 1, 1280},
        {"q5_K with few weight rows: tiles of activation rows", GGML_TYPE_Q5_K, 512, 40, 1, 1500, 1, 520},
        {"q6_K across blocks of the width, ragged rows", GGML_TYPE_Q6_K, 768, 250, 1, 233, 1, 768},
        {"q3_K with strided activation rows", GGML_TYPE_Q3_K, 512, 144, 1, 250, 1, 520},
        {"q2_K weight planes shared by two activation planes each", GGML_TYPE_Q2_K, 256, 128, 2, 160, 4, 256},
        {"q6_K with few weight rows: tiles of activation rows", GGML_TYPE_Q6_K, 256, 40, 1, 1700, 1, 256},
        // The integer products' 16-bit sums at their largest.
        {"q4_1 at its largest values", GGML_TYPE_Q4_1, 512, 64, 1, 512, 1, 512, true},
        {"q5_0 at its largest values", GGML_TYPE_Q5_0, 512, 64, 1, 512, 1, 512, true},
        {"q5_K at its largest values", GGML_TYPE_Q5_K, 512, 64, 1, 512, 1, 512, true},
        {"q2_K at its largest values", GGML_TYPE_Q2_K, 512, 64, 1, 512, 1, 512, true},
        {"q3_K at its largest values", GGML_TYPE_Q3_K, 512, 64, 1, 512, 1, 512, true},
        {"q6_K at its largest values", GGML_TYPE_Q6_K, 512, 64, 1, 512, 1, 512, true},
        {"q8_0 at its largest values", GGML_TYPE_Q8_0, 512, 64, 1, 512, 1, 512, true},
    };
    std::mt19937 rng(5);
    for (const ProductCase& c : cases) {
        SCOPED_TRACE(c.what);
        KernelGraph  g;
        ggml_tensor* w      = g.tensor(c.type, c.k, c.n, c.w_planes);
        ggml_tensor* x_base = g.tensor(GGML_TYPE_F32, c.x_row, c.m, c.x_planes);
        ggml_tensor* x = ggml_view_3d(g.ctx(), x_base, c.k, c.m, c.x_planes, x_base->nb[1], x_base->nb[2], 0);
        ggml_tensor* y = ggml_mul_mat(g.ctx(), w, x); // [n, m, x_planes]
        g.finish(y);
        ASSERT_EQ(product_kernel(g), kKernel);

        std::vector<uint8_t> wb(ggml_nbytes(w));
        std::vector<float>   wv = random_floats(rng, ggml_nelements(w));
        std::vector<float>   xv = random_floats(rng, ggml_nelements(x_base));
        if (c.extreme) {
            // One weight in 16 of the other sign: the rest quantise to the
            // top of their type's range, and meet activations of +127.
            for (size_t i = 0; i < wv.size(); ++i) {
                wv[i] = i % 16 == 0 ? -1.0f : 1.0f;
            }
            std::fill(xv.begin(), xv.end(), 1.0f);
        }
        if (c.type == GGML_TYPE_F32) {
            std::memcpy(wb.data(), wv.data(), wb.size());
        } else {
            ggml_get_type_traits(c.type)->from_float_ref(wv.data(), wb.data(), ggml_nelements(w));
        }
        KernelGraph::set(w, wb);
        KernelGraph::set(x_base, xv);
        ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);

        const std::vector<float> wf  = widened(w, wb);
        const std::vector<float> out = KernelGraph::get<float>(y);
        const bool               q8  = quantises_activations(c.type);
        const bool halves = c.type == GGML_TYPE_Q2_K || c.type == GGML_TYPE_Q3_K || c.type == GGML_TYPE_Q6_K;
        const std::vector<float> xs  = q8 ? rounded_activations(xv, c.k, c.x_row, c.m * c.x_planes) : xv;
        const int64_t            r2  = c.x_planes / c.w_planes;
        int64_t                  bad = 0;
        for (int64_t p = 0; p < c.x_planes; ++p) {
            for (int64_t i = 0; i < c.m; ++i) {
                const float* xr = xs.data() + (p * c.m + i) * c.x_row;
                for (int64_t j = 0; j < c.n; ++j) {
                    const float* wr  = wf.data() + ((p / r2) * c.n + j) * c.k;
                    double       sum = 0.0, mag = 0.0, xmag = 0.0, wmax = 0.0;
                    for (int64_t l = 0; l < c.k; ++l) {
                        sum += double(xr[l]) * double(wr[l]);
                        mag += std::fabs(double(xr[l]) * double(wr[l]));
                        xmag += std::fabs(double(xr[l]));
                        wmax = std::max(wmax, std::fabs(double(wr[l])));
                    }
                    // F32 accumulation: at most about k rounding steps of the
                    // magnitude. The integer products' block sums are exact;
                    // each block adds one product of scales and one or two
                    // multiply-adds (about k / 32 rounding steps), of terms
                    // within a block's scale times its largest value plus its
                    // offset: at most four times the row's largest weight.
                    // Blocks of two halves (Q2_K, Q3_K, Q6_K) add three, and
                    // their sums (up to 32 * 128 * 63 * 127 for Q6_K) may
                    // round when widened to F32.
                    const double steps = halves ? 3.0 * double(c.k / 32) + 4.0 : double(c.k / 32 + 4);
                    const double bound = q8 ? 1.2e-7 * steps * 4.0 * wmax * xmag : 1.2e-7 * double(c.k) * mag;
                    const double got = out[(p * c.m + i) * c.n + j];
                    bad += std::fabs(got - sum) > bound + 1e-30;
                }
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

VX_INSTANTIATE_ISA_TESTS(MulMatBlasIsa);

TEST(MulMatBlas, PortableLoopsGiveTheVectorBlocksBits) {
    if (vx_cpu::detected_isa() == vx_cpu::Isa::scalar) {
        GTEST_SKIP() << "no vector blocks on this machine";
    }
    std::mt19937 rng(9);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
                           GGML_TYPE_Q5_1, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,
                           GGML_TYPE_Q6_K}) {
        SCOPED_TRACE(ggml_type_name(type));
        // Blocks of the width and part of one, ragged rows.
        const int64_t k = ggml_blck_size(type) == 256 ? 1280 : 1088;
        KernelGraph   g;
        ggml_tensor*  w = g.tensor(type, k, 70);
        ggml_tensor*  x = g.tensor(GGML_TYPE_F32, k, 250);
        ggml_tensor* y = ggml_mul_mat(g.ctx(), w, x);
        g.finish(y);
        std::vector<uint8_t>     wb(ggml_nbytes(w));
        const std::vector<float> wv = random_floats(rng, ggml_nelements(w));
        if (type == GGML_TYPE_F32) {
            std::memcpy(wb.data(), wv.data(), wb.size());
        } else {
            ggml_get_type_traits(type)->from_float_ref(wv.data(), wb.data(), ggml_nelements(w));
        }
        KernelGraph::set(w, wb);
        KernelGraph::set(x, random_floats(rng, ggml_nelements(x)));
        ASSERT_EQ(product_kernel(g), kKernel);
        vx_cpu::cap_isa(vx_cpu::Isa::scalar);
        const ggml_status status = g.compute();
        vx_cpu::cap_isa(vx_cpu::Isa::avx512);
        ASSERT_EQ(status, GGML_STATUS_SUCCESS);
        const std::vector<float> portable = KernelGraph::get<float>(y);
        // Every vector body this machine runs (AVX2, and AVX-512 where Q8_0
        // has a body of its own).
        for (vx_cpu::Isa isa : {vx_cpu::Isa::avx2, vx_cpu::Isa::avx512}) {
            if (isa > vx_cpu::detected_isa()) {
                continue;
            }
            SCOPED_TRACE(vx_cpu::isa_name(isa));
            vx_cpu::cap_isa(isa);
            const ggml_status vector_status = g.compute();
            vx_cpu::cap_isa(vx_cpu::Isa::avx512);
            ASSERT_EQ(vector_status, GGML_STATUS_SUCCESS);
            EXPECT_TRUE(same_bits(KernelGraph::get<float>(y), portable));
        }
    }
}

TEST(MulMatBlas, LeavesSmallAndUnwidenedProductsToTheBackend) {
    struct Case {
        const char* what;
        ggml_type   w_type, x_type;
        int64_t     k, n, m;
    };
    for (const Case& c : {Case{"narrow shared width", GGML_TYPE_F32, GGML_TYPE_F32, 16, 4096, 4096},
                          Case{"few activation rows", GGML_TYPE_BF16, GGML_TYPE_F32, 4096, 4096, 8},
                          Case{"too little work", GGML_TYPE_F32, GGML_TYPE_F32, 64, 64, 64},
                          Case{"f16 activations", GGML_TYPE_F32, GGML_TYPE_F16, 256, 256, 256},
                          Case{"f16 weight", GGML_TYPE_F16, GGML_TYPE_F32, 256, 256, 256},
                          Case{"iq4_xs weight", GGML_TYPE_IQ4_XS, GGML_TYPE_F32, 256, 256, 256}}) {
        SCOPED_TRACE(c.what);
        KernelGraph  g;
        ggml_tensor* y = ggml_mul_mat(g.ctx(), g.tensor(c.w_type, c.k, c.n), g.tensor(c.x_type, c.k, c.m));
        ggml_build_forward_expand(g.graph(), y);
        EXPECT_FALSE(vx_cpu::mul_mat_blas_supports(nullptr, y, nullptr));
    }
}

// The activations' rounding: per block of 32 the scale is the largest
// magnitude over 127, every value lies within half a step of its grid point,
// the largest reaches +-127, a block's sum (and each half's of 16) is its
// scale times the sum of its values, and a block of zeros stays zeros with scale 0 (the same on every
// instruction set, and held in 16 bits or in bytes).
TEST_P(MulMatBlasIsa, ActivationsRoundToTheirBlocksGrid) {
    std::mt19937       rng(11);
    const int64_t      k = 160, rows = 3, row = 170;
    std::vector<float> x = random_floats(rng, rows * row, -3.0f, 3.0f);
    for (int64_t l = 32; l < 64; ++l) {
        x[row + l] = 0.0f; // row 1, block 1
    }
    x[2 * row + 70] = -50.0f; // one large value in row 2, block 2
    std::vector<int16_t> q(rows * k);
    std::vector<float>   scale(rows * k / 32), sum(rows * k / 32);
    vx_cpu::quantize_rows(x.data(), row, rows, k, vx_cpu::Int8Rows{q.data(), nullptr, scale.data(), sum.data()});
    // The same values as bytes.
    std::vector<int8_t> bytes(rows * k);
    std::vector<float>  scale8(rows * k / 32), sum8(rows * k / 32), half(rows * k / 16);
    vx_cpu::quantize_rows(x.data(), row, rows, k,
                          vx_cpu::Int8Rows{nullptr, bytes.data(), scale8.data(), sum8.data(), half.data()});
    EXPECT_TRUE(std::equal(q.begin(), q.end(), bytes.begin()));
    EXPECT_EQ(scale, scale8);
    EXPECT_EQ(sum, sum8);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t b = 0; b < k / 32; ++b) {
            SCOPED_TRACE(testing::Message() << "row " << r << " block " << b);
            const float* v    = x.data() + r * row + b * 32;
            float        amax = 0.0f;
            int          top = 0, total = 0, halves[2] = {0, 0};
            for (int l = 0; l < 32; ++l) {
                amax = std::max(amax, std::fabs(v[l]));
            }
            const float d = scale[r * k / 32 + b];
            EXPECT_EQ(d, amax / 127.0f);
            for (int l = 0; l < 32; ++l) {
                const int16_t value = q[r * k + b * 32 + l];
                EXPECT_LE(std::fabs(double(v[l]) - double(value) * d), 0.5 * d * (1.0 + 1e-6)) << l;
                top = std::max(top, std::abs(int(value)));
                total += value;
                halves[l / 16] += value;
            }
            EXPECT_EQ(top, amax > 0.0f ? 127 : 0);
            EXPECT_EQ(sum[r * k / 32 + b], d * float(total));
            EXPECT_EQ(half[r * k / 16 + 2 * b], d * float(halves[0]));
            EXPECT_EQ(half[r * k / 16 + 2 * b + 1], d * float(halves[1]));
        }
    }
    EXPECT_EQ(scale[k / 32 + 1], 0.0f);
    EXPECT_EQ(q[2 * k + 70], -127);
}

} // namespace
