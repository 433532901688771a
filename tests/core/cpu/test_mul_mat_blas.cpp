// CPU kernel of large matrix products (the packed product, or OpenBLAS
// without AVX2): which products it takes, its results against a
// double-precision product for every weight type it widens, with broadcast
// planes, strided activation rows, ragged edges, and tiles cut along the
// weight rows or, with few of those, the activation rows, and the same bits
// from the packed product's vector blocks and portable loops.
#include "kernel_fixture.h"

#include "core/cpu/mul_mat_blas.h"
#include "ggml-ext-plan-impl.h"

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

struct ProductCase {
    const char* what;
    ggml_type   type;
    int64_t     k, n, w_planes, m, x_planes;
    int64_t     x_row; // values between activation rows (>= k)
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

        std::vector<uint8_t>     wb(ggml_nbytes(w));
        const std::vector<float> wv = random_floats(rng, ggml_nelements(w));
        if (c.type == GGML_TYPE_F32) {
            std::memcpy(wb.data(), wv.data(), wb.size());
        } else {
            ggml_get_type_traits(c.type)->from_float_ref(wv.data(), wb.data(), ggml_nelements(w));
        }
        KernelGraph::set(w, wb);
        const std::vector<float> xv = random_floats(rng, ggml_nelements(x_base));
        KernelGraph::set(x_base, xv);
        ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);

        const std::vector<float> wf  = widened(w, wb);
        const std::vector<float> out = KernelGraph::get<float>(y);
        const int64_t            r2  = c.x_planes / c.w_planes;
        int64_t                  bad = 0;
        for (int64_t p = 0; p < c.x_planes; ++p) {
            for (int64_t i = 0; i < c.m; ++i) {
                const float* xr = xv.data() + (p * c.m + i) * c.x_row;
                for (int64_t j = 0; j < c.n; ++j) {
                    const float* wr  = wf.data() + ((p / r2) * c.n + j) * c.k;
                    double       sum = 0.0, mag = 0.0;
                    for (int64_t l = 0; l < c.k; ++l) {
                        sum += double(xr[l]) * double(wr[l]);
                        mag += std::fabs(double(xr[l]) * double(wr[l]));
                    }
                    // F32 accumulation: at most about k rounding steps of the magnitude.
                    const double got = out[(p * c.m + i) * c.n + j];
                    bad += std::fabs(got - sum) > 1.2e-7 * double(c.k) * mag + 1e-30;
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
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q4_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        KernelGraph  g;
        ggml_tensor* w = g.tensor(type, 1088, 70); // blocks of the width and part of one, ragged rows
        ggml_tensor* x = g.tensor(GGML_TYPE_F32, 1088, 250);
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
        ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);
        const std::vector<float> vector = KernelGraph::get<float>(y);
        vx_cpu::cap_isa(vx_cpu::Isa::scalar);
        const ggml_status status = g.compute();
        vx_cpu::cap_isa(vx_cpu::Isa::avx512);
        ASSERT_EQ(status, GGML_STATUS_SUCCESS);
        EXPECT_TRUE(same_bits(vector, KernelGraph::get<float>(y)));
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
                          Case{"q4_K weight", GGML_TYPE_Q4_K, GGML_TYPE_F32, 256, 256, 256}}) {
        SCOPED_TRACE(c.what);
        KernelGraph  g;
        ggml_tensor* y = ggml_mul_mat(g.ctx(), g.tensor(c.w_type, c.k, c.n), g.tensor(c.x_type, c.k, c.m));
        ggml_build_forward_expand(g.graph(), y);
        EXPECT_FALSE(vx_cpu::mul_mat_blas_supports(nullptr, y, nullptr));
    }
}

} // namespace
