// The AVX-512 F32 products against double sums: rows not a multiple of six,
// result rows of one to four vectors with a partial last one, strided
// operands, a single term; values past each result row stay untouched.
#include "kernel_fixture.h"

#include "core/cpu/product_f32.h"

#include <cmath>

using namespace vx_test;

namespace {

TEST(ProductF32, MatchesTheDoubleSum) {
    if (!vx_cpu::product_f32_available()) {
        GTEST_SKIP() << "the processor has no AVX-512";
    }
    const struct {
        int64_t m, n, k;
    } shapes[] = {{13, 200, 37}, {6, 64, 1}, {1, 5, 300}, {7, 33, 64}, {20, 48, 9}};
    std::mt19937 rng(3);
    for (const auto& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.m << " x " << s.n << " x " << s.k);
        const int64_t            lda = s.k + 3, ldb = s.n + 5, ldc = s.n + 7;
        const std::vector<float> a = random_floats(rng, size_t(s.m * lda));
        const std::vector<float> b = random_floats(rng, size_t(s.k * ldb));
        std::vector<float>       c(size_t(s.m * ldc), 42.0f);
        std::vector<float>       pack(size_t(6 * s.k));
        vx_cpu::product_f32(s.m, s.n, s.k, a.data(), lda, b.data(), ldb, c.data(), ldc, pack.data());
        int64_t bad = 0, touched = 0;
        for (int64_t i = 0; i < s.m; ++i) {
            for (int64_t j = 0; j < ldc; ++j) {
                const float got = c[size_t(i * ldc + j)];
                if (j >= s.n) {
                    touched += got != 42.0f;
                    continue;
                }
                double sum = 0.0, magnitude = 0.0;
                for (int64_t t = 0; t < s.k; ++t) {
                    const double term = double(a[size_t(i * lda + t)]) * b[size_t(t * ldb + j)];
                    sum += term;
                    magnitude += std::fabs(term);
                }
                bad += !(std::fabs(got - sum) <= 1e-5 * magnitude + 1e-30);
            }
        }
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(touched, 0);
    }
}

} // namespace
