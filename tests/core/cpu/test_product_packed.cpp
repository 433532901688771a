// The row-major packed product (the convolutions' products) gives the same
// bits on every body the machine runs as the portable loops: rows not a
// multiple of six, columns past a panel with a partial last vector, widths of
// several blocks and part of one, strided operands, sums stored or added to
// the result; values past each result row stay untouched.
#include "kernel_fixture.h"

#include "core/cpu/product_packed.h"

using namespace vx_test;

namespace {

TEST(ProductPacked, EveryBodyGivesThePortableBits) {
    if (!vx_cpu::packed_product_available()) {
        GTEST_SKIP() << "the processor has no AVX2";
    }
    const struct {
        int64_t m, n, k;
        bool    accumulate;
    } shapes[] = {{13, 300, 1100, false}, {6, 64, 1, false}, {1, 5, 520, true}, {20, 257, 64, true},
                  {7, 33, 512, false},    {64, 16, 384, true}};
    std::mt19937 rng(5);
    for (const auto& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.m << " x " << s.n << " x " << s.k << (s.accumulate ? " added" : ""));
        const int64_t            lda = s.k + 3, ldb = s.n + 5, ldc = s.n + 7;
        const std::vector<float> a     = random_floats(rng, size_t(s.m * lda));
        const std::vector<float> b     = random_floats(rng, size_t(s.k * ldb));
        std::vector<float>       start = random_floats(rng, size_t(s.m * ldc));
        const auto               run   = [&](vx_cpu::Isa isa) {
            std::vector<float> c = start;
            vx_cpu::cap_isa(isa);
            vx_cpu::matrix_product(s.m, s.n, s.k, a.data(), lda, b.data(), ldb, c.data(), ldc, s.accumulate);
            vx_cpu::cap_isa(vx_cpu::Isa::avx512);
            return c;
        };
        const std::vector<float> portable = run(vx_cpu::Isa::scalar);
        int64_t                  touched  = 0;
        for (int64_t i = 0; i < s.m; ++i) {
            for (int64_t j = s.n; j < ldc; ++j) {
                touched += portable[size_t(i * ldc + j)] != start[size_t(i * ldc + j)];
            }
        }
        EXPECT_EQ(touched, 0);
        for (vx_cpu::Isa isa : {vx_cpu::Isa::avx2, vx_cpu::Isa::avx512}) {
            if (static_cast<int>(isa) > static_cast<int>(vx_cpu::detected_isa())) {
                continue;
            }
            SCOPED_TRACE(vx_cpu::isa_name(isa));
            EXPECT_TRUE(same_bits(run(isa), portable));
        }
    }
}

} // namespace
