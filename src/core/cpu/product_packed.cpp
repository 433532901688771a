// The packed products' choice of body, their portable loops (the same sums
// in the same order as the AVX2 blocks, one output at a time), and the
// choice between them and OpenBLAS (product_packed.h).

#include "core/cpu/product_packed.h"

#include "core/cpu/isa.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vx_cpu {

namespace {

// Value k of a weight row as F32, as the AVX2 body widens it: Q8_0 blocks
// are an F16 scale and 32 int8 values, Q4_0 blocks an F16 scale and 32
// 4-bit values (low halves first) less 8.
float widened(ggml_type type, const uint8_t* row, int64_t k) {
    // Stays zero for F32. The other types copy two bytes into it with memcpy, since a row of bytes
    // need not be aligned for a uint16_t.
    uint16_t half = 0;
    switch (type) {
        case GGML_TYPE_F32: {
            float v;
            std::memcpy(&v, row + 4 * k, 4);
            return v;
        }
        case GGML_TYPE_BF16: {
            std::memcpy(&half, row + 2 * k, 2);
            // A BF16 value is the upper half of an F32, so the shift alone widens it exactly:
            // 0x3F80 becomes 0x3F800000, which is 1.0.
            const uint32_t bits = uint32_t(half) << 16;
            float          v;
            std::memcpy(&v, &bits, 4);
            return v;
        }
        case GGML_TYPE_Q8_0: {
            // For k = 70 this is block 2, at byte 68, and the value is that block's int8 at byte 2
            // + 6.
            const uint8_t* block = row + (k / 32) * 34;
            std::memcpy(&half, block, 2);
            return float(int8_t(block[2 + k % 32])) * ggml_fp16_to_fp32(half);
        }
        case GGML_TYPE_Q4_0: {
            const uint8_t* block = row + (k / 32) * 18;
            const int64_t  at    = k % 32;
            // Values 16 apart share a byte: k = 50 lies in block 1 at place 18, so it is the high
            // half of byte 2 + 2. The halves run from 0 to 15, which less 8 gives -8 to 7.
            const uint8_t  byte  = block[2 + (at & 15)];
            std::memcpy(&half, block, 2);
            return (float(at < 16 ? byte & 0x0F : byte >> 4) - 8.0f) * ggml_fp16_to_fp32(half);
        }
        default:
            return 0.0f;
    }
}

void portable_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const float* x,
                      int64_t ldx, int64_t m, float* y, int64_t ldy) {
    // The cuts fix how the sums round, so they must fall where the vector bodies put them: k =
    // 1200 gives blocks of 512, 512 and 176, each summed from zero.
    for (int64_t k0 = 0; k0 < k; k0 += kPackedWidth) {
        const int64_t k1 = std::min(k, k0 + kPackedWidth);
        for (int64_t i = 0; i < m; ++i) {
            for (int64_t j = 0; j < n; ++j) {
                float acc = 0.0f;
                for (int64_t t = k0; t < k1; ++t) {
                    // A fused step rounds once; a separate multiply and add would round twice and
                    // could differ from the vector bodies in the last bits.
                    acc = std::fma(x[i * ldx + t], widened(type, w + j * w_row, t), acc);
                }
                // The first block overwrites, so y may hold anything on entry. With k = 0 no block
                // runs and y is left as it was.
                y[i * ldy + j] = k0 == 0 ? acc : y[i * ldy + j] + acc;
            }
        }
    }
}

void portable_product_nn(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                         float* c, int64_t ldc, bool accumulate) {
    for (int64_t k0 = 0; k0 < k; k0 += kPackedWidth) {
        const int64_t k1    = std::min(k, k0 + kPackedWidth);
        // With accumulate even the first block adds to c, as a finished block sum and not as the
        // chain's starting value, which would round differently.
        const bool    first = k0 == 0 && !accumulate;
        for (int64_t i = 0; i < m; ++i) {
            for (int64_t j = 0; j < n; ++j) {
                float acc = 0.0f;
                for (int64_t t = k0; t < k1; ++t) {
                    acc = std::fma(a[i * lda + t], b[t * ldb + j], acc);
                }
                c[i * ldc + j] = first ? acc : c[i * ldc + j] + acc;
            }
        }
    }
}

// True for AVX-512 as well, so packed_product, which has no AVX-512 body, runs the AVX2 one there.
bool avx2_active() {
    return active_isa() != Isa::scalar;
}

} // namespace

bool packed_product_available() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool f16c = __builtin_cpu_supports("f16c");
    // Asks for the detected set, not the active one, so a cap leads matrix_product to the portable
    // loops and not to OpenBLAS.
    return detected_isa() != Isa::scalar && f16c;
#else
    return false;
#endif
}

bool packed_product_type(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0:
            return true;
        default:
            return false;
    }
}

size_t packed_product_scratch_floats(int64_t n) {
    // Rows round up to whole groups of 16, as the AVX2 body places its activation block after
    // them: n = 20 takes 32 rows, 19464 floats in all.
    const int64_t rows = std::min(kPackedRows, (n + 15) / 16 * 16);
    // The weight block, a block of six activation rows and the slack of its
    // last eight-float store.
    return static_cast<size_t>(rows * kPackedWidth + 6 * kPackedWidth + 8);
}

void packed_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const float* x,
                    int64_t ldx, int64_t m, float* y, int64_t ldy, float* scratch) {
    if (avx2_active()) {
        avx2::packed_product(type, w, w_row, n, k, x, ldx, m, y, ldy, scratch);
    } else {
        portable_product(type, w, w_row, n, k, x, ldx, m, y, ldy);
    }
}

void packed_product_nn(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                       float* c, int64_t ldc, bool accumulate) {
    // Tested first because avx2_active also holds for AVX-512.
    if (active_isa() == Isa::avx512) {
        avx512::packed_product_nn(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
    } else if (avx2_active()) {
        avx2::packed_product_nn(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
    } else {
        portable_product_nn(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
    }
}

void matrix_product(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                    float* c, int64_t ldc, bool accumulate) {
    if (packed_product_available()) {
        packed_product_nn(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
        return;
    }
    // A beta of 0 overwrites c and 1 adds to it. Sizes and strides are narrowed to int, so they
    // must fit one.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), accumulate ? 1.0f : 0.0f,
                c, static_cast<int>(ldc));
}

} // namespace vx_cpu
