// The AVX-512 body of the integer products (product_int8.h), for CPUs with
// AVX-512 F/BW/VL/DQ and VNNI (Isa::avx512): the same sums in the same order
// as the AVX2 body and the portable loops, so the same bits.
#pragma once

#include "core/cpu/product_int8.h"

namespace vx_cpu {
namespace avx512 {

void int8_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const Int8Rows& x,
                  int64_t m, float* y, int64_t ldy, void* scratch);

} // namespace avx512
} // namespace vx_cpu
