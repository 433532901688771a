// Row-major F32 matrix products in AVX-512 register blocks (six rows by up
// to 64 columns of the result), for kernels whose threads each compute
// products of their own: twice the width of the library's OpenBLAS build,
// whose kernels stop at AVX2.
#pragma once

#include <cstdint>

namespace vx_cpu {

// Whether product_f32 runs now: the active instruction set is AVX-512.
bool product_f32_available();

// C [m][n] = A [m][k] times B [k][n], rows lda, ldb and ldc floats apart;
// each output sums its k terms in order with fused multiply-adds, whatever
// m and n. `pack` holds 6·k floats.
void product_f32(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                 int64_t ldc, float* pack);

} // namespace vx_cpu
