// AVX2 body of the packed matrix products (product_packed.h).
//
// Per block of kBlockK of the shared width: the tile's weight rows are
// widened and packed sixteen at a time as [k][16] (two 8 x 8 transposes per
// eight values of the width), then for every six activation rows (read in
// place; only a last group of fewer rows is packed as [k][6]) each sixteen
// weight rows give a 6 x 16 block of the result in twelve registers: per
// step of the width two loads of weights, six broadcasts of activations and
// twelve fused multiply-adds. The weight block (at most kMaxRows x kBlockK
// floats) stays in the core's second-level cache while the activation rows
// stream past it.

#include "core/cpu/product_packed.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Everything below is compiled for AVX2; only plain functions and
// internal-linkage helpers live here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif

#include "core/cpu/packed_avx2.h"

namespace vx_cpu {
namespace avx2 {

namespace {

constexpr int64_t kBlockK  = kPackedWidth; // width of a packed block
constexpr int64_t kRows    = 6;            // activation rows of a register block
constexpr int64_t kCols    = 16;           // weight rows of a register block
constexpr int64_t kMaxRows = kPackedRows;  // weight rows of a tile packed at once

// Bytes of a Q8_0 block (an F16 scale and 32 int8 values) and a Q4_0 block
// (an F16 scale and 32 4-bit values, low halves first).
constexpr int64_t kQ8Block = 34;
constexpr int64_t kQ4Block = 18;

inline float half_scale(const uint8_t* block) {
    uint16_t h;
    std::memcpy(&h, block, 2);
    return _cvtsh_ss(h);
}

// Values [k, k + 8) of a weight row as F32 (k a multiple of 8).
template <ggml_type T>
inline __m256 load8(const uint8_t* row, int64_t k) {
    if constexpr (T == GGML_TYPE_F32) {
        return _mm256_loadu_ps(reinterpret_cast<const float*>(row) + k);
    } else if constexpr (T == GGML_TYPE_BF16) {
        const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * k)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
    } else if constexpr (T == GGML_TYPE_Q8_0) {
        const uint8_t* block = row + (k / 32) * kQ8Block;
        const __m128i  q     = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 2 + k % 32));
        return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), _mm256_set1_ps(half_scale(block)));
    } else {
        static_assert(T == GGML_TYPE_Q4_0, "a type of packed_product_type");
        const uint8_t* block = row + (k / 32) * kQ4Block;
        const int64_t  at    = k % 32;
        __m128i        q     = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 2 + (at & 15)));
        if (at >= 16) {
            q = _mm_srli_epi16(q, 4);
        }
        q              = _mm_and_si128(q, _mm_set1_epi8(0x0F));
        const __m256 v = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q)), _mm256_set1_ps(8.0f));
        return _mm256_mul_ps(v, _mm256_set1_ps(half_scale(block)));
    }
}

// Value k of a weight row as F32 (the F32 and BF16 rows' tails).
template <ggml_type T>
inline float load1(const uint8_t* row, int64_t k) {
    if constexpr (T == GGML_TYPE_F32) {
        return reinterpret_cast<const float*>(row)[k];
    } else if constexpr (T == GGML_TYPE_BF16) {
        uint16_t h;
        std::memcpy(&h, row + 2 * k, 2);
        const uint32_t bits = uint32_t(h) << 16;
        float          v;
        std::memcpy(&v, &bits, 4);
        return v;
    } else {
        return 0.0f; // block types: widths are whole blocks of 32
    }
}

// Widens values [k0, k0 + kc) of `rows` (at most 16) weight rows into
// dst [kc][16]; missing rows are zeros.
template <ggml_type T>
void pack_weights(const uint8_t* w, size_t w_row, int64_t rows, int64_t k0, int64_t kc, float* dst) {
    const int64_t whole = kc / 8 * 8;
    for (int64_t half = 0; half < 2; ++half) {
        const uint8_t* row[8];
        bool           have[8];
        for (int64_t r = 0; r < 8; ++r) {
            have[r] = half * 8 + r < rows;
            row[r]  = have[r] ? w + (half * 8 + r) * w_row : nullptr;
        }
        for (int64_t k = 0; k < whole; k += 8) {
            __m256 v[8];
            for (int r = 0; r < 8; ++r) {
                v[r] = have[r] ? load8<T>(row[r], k0 + k) : _mm256_setzero_ps();
            }
            transpose8(v);
            for (int i = 0; i < 8; ++i) {
                _mm256_storeu_ps(dst + (k + i) * kCols + half * 8, v[i]);
            }
        }
        for (int64_t k = whole; k < kc; ++k) {
            for (int64_t r = 0; r < 8; ++r) {
                dst[k * kCols + half * 8 + r] = have[r] ? load1<T>(row[r], k0 + k) : 0.0f;
            }
        }
    }
}

// Values [k0, k0 + kc) of `rows` (at most 6) activation rows into dst
// [kc][6]; missing rows are zeros. Writes up to 2 floats past the block.
void pack_activations(const float* x, int64_t ldx, int64_t rows, int64_t k0, int64_t kc, float* dst) {
    const float* row[kRows];
    for (int64_t r = 0; r < kRows; ++r) {
        row[r] = r < rows ? x + r * ldx + k0 : nullptr;
    }
    const int64_t whole = kc / 8 * 8;
    for (int64_t k = 0; k < whole; k += 8) {
        __m256 v[8];
        for (int r = 0; r < kRows; ++r) {
            v[r] = row[r] != nullptr ? _mm256_loadu_ps(row[r] + k) : _mm256_setzero_ps();
        }
        v[6] = v[7] = _mm256_setzero_ps();
        transpose8(v);
        // Each store's last two lanes are overwritten by the next one.
        for (int i = 0; i < 8; ++i) {
            _mm256_storeu_ps(dst + (k + i) * kRows, v[i]);
        }
    }
    for (int64_t k = whole; k < kc; ++k) {
        for (int64_t r = 0; r < kRows; ++r) {
            dst[k * kRows + r] = row[r] != nullptr ? row[r][k] : 0.0f;
        }
    }
}

// The 6 x 16 block of y at `y` (rows ldy apart) from six activation rows
// and b [kc][16]: stored (first block of the width) or added; only `rows` x
// `cols` of it are written. Step k of activation row r is a[r * lda + k * step]:
// a packed [kc][6] block (lda 1, step 6) or six rows in place (step 1).
void block(int64_t kc, const float* a, int64_t lda, int64_t step, const float* b, float* y, int64_t ldy, bool first,
           int64_t rows, int64_t cols) {
    __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps(), c10 = _mm256_setzero_ps(),
           c11 = _mm256_setzero_ps(), c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps(),
           c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps(), c40 = _mm256_setzero_ps(),
           c41 = _mm256_setzero_ps(), c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
    const float*  a1 = a + lda; // rows 1, 3 and 5 from here, rows 0, 2 and 4 from a
    const int64_t l2 = 2 * lda, l4 = 4 * lda;
    for (int64_t k = 0; k < kc; ++k, a += step, a1 += step, b += kCols) {
        const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
        __m256       v  = _mm256_broadcast_ss(a);
        c00             = _mm256_fmadd_ps(v, b0, c00);
        c01             = _mm256_fmadd_ps(v, b1, c01);
        v               = _mm256_broadcast_ss(a1);
        c10             = _mm256_fmadd_ps(v, b0, c10);
        c11             = _mm256_fmadd_ps(v, b1, c11);
        v               = _mm256_broadcast_ss(a + l2);
        c20             = _mm256_fmadd_ps(v, b0, c20);
        c21             = _mm256_fmadd_ps(v, b1, c21);
        v               = _mm256_broadcast_ss(a1 + l2);
        c30             = _mm256_fmadd_ps(v, b0, c30);
        c31             = _mm256_fmadd_ps(v, b1, c31);
        v               = _mm256_broadcast_ss(a + l4);
        c40             = _mm256_fmadd_ps(v, b0, c40);
        c41             = _mm256_fmadd_ps(v, b1, c41);
        v               = _mm256_broadcast_ss(a1 + l4);
        c50             = _mm256_fmadd_ps(v, b0, c50);
        c51             = _mm256_fmadd_ps(v, b1, c51);
    }
    const __m256 acc[kRows][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
    store_block(acc, y, ldy, first, rows, cols);
}

// Columns [0, cols) (at most 16) of rows [k0, k0 + kc) of b into dst
// [kc][16]; missing columns are zeros.
void pack_columns(const float* b, int64_t ldb, int64_t cols, int64_t k0, int64_t kc, float* dst) {
    for (int64_t k = 0; k < kc; ++k) {
        const float* row = b + (k0 + k) * ldb;
        float*       out = dst + k * kCols;
        if (cols == kCols) {
            _mm256_storeu_ps(out, _mm256_loadu_ps(row));
            _mm256_storeu_ps(out + 8, _mm256_loadu_ps(row + 8));
        } else {
            for (int64_t j = 0; j < kCols; ++j) {
                out[j] = j < cols ? row[j] : 0.0f;
            }
        }
    }
}

// y [m][n] from x [m][k] and n columns of weights that pack(n0, cols, k0,
// kc, dst) packs as [kc][16]: per block of up to kMaxRows columns and
// kBlockK of the width, the columns are packed once and every six rows of
// x stream past them. The first block of the width stores its sums unless
// `accumulate`; the rest add theirs.
template <typename Pack>
void blocks(int64_t n, int64_t k, const float* x, int64_t ldx, int64_t m, float* y, int64_t ldy, bool accumulate,
            float* scratch, Pack pack) {
    float* wp = scratch;
    float* ap = scratch + std::min(kMaxRows, (n + kCols - 1) / kCols * kCols) * kBlockK;
    for (int64_t n0 = 0; n0 < n; n0 += kMaxRows) {
        const int64_t nb = std::min(kMaxRows, n - n0);
        for (int64_t k0 = 0; k0 < k; k0 += kBlockK) {
            const int64_t kc = std::min(kBlockK, k - k0);
            for (int64_t s = 0; s < nb; s += kCols) {
                pack(n0 + s, std::min(kCols, nb - s), k0, kc, wp + s * kc);
            }
            for (int64_t m0 = 0; m0 < m; m0 += kRows) {
                const int64_t rows = std::min(kRows, m - m0);
                const float*  a    = x + m0 * ldx + k0;
                int64_t       lda = ldx, step = 1;
                if (rows < kRows) {
                    pack_activations(x + m0 * ldx, ldx, rows, k0, kc, ap);
                    a = ap, lda = 1, step = kRows;
                }
                for (int64_t s = 0; s < nb; s += kCols) {
                    block(kc, a, lda, step, wp + s * kc, y + m0 * ldy + n0 + s, ldy, k0 == 0 && !accumulate, rows,
                          std::min(kCols, nb - s));
                }
            }
        }
    }
}

template <ggml_type T>
void product(const uint8_t* w, size_t w_row, int64_t n, int64_t k, const float* x, int64_t ldx, int64_t m, float* y,
             int64_t ldy, float* scratch) {
    blocks(n, k, x, ldx, m, y, ldy, false, scratch, [&](int64_t n0, int64_t cols, int64_t k0, int64_t kc, float* dst) {
        pack_weights<T>(w + n0 * w_row, w_row, cols, k0, kc, dst);
    });
}

} // namespace

void packed_product_nn(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                       float* c, int64_t ldc, bool accumulate) {
    thread_local std::vector<float> space;
    if (space.size() < packed_product_scratch_floats(kMaxRows)) {
        space.resize(packed_product_scratch_floats(kMaxRows));
    }
    blocks(n, k, a, lda, m, c, ldc, accumulate, space.data(),
           [&](int64_t n0, int64_t cols, int64_t k0, int64_t kc, float* dst) {
               pack_columns(b + n0, ldb, cols, k0, kc, dst);
           });
}

void packed_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const float* x,
                    int64_t ldx, int64_t m, float* y, int64_t ldy, float* scratch) {
    switch (type) {
        case GGML_TYPE_F32:
            return product<GGML_TYPE_F32>(w, w_row, n, k, x, ldx, m, y, ldy, scratch);
        case GGML_TYPE_BF16:
            return product<GGML_TYPE_BF16>(w, w_row, n, k, x, ldx, m, y, ldy, scratch);
        case GGML_TYPE_Q8_0:
            return product<GGML_TYPE_Q8_0>(w, w_row, n, k, x, ldx, m, y, ldy, scratch);
        case GGML_TYPE_Q4_0:
            return product<GGML_TYPE_Q4_0>(w, w_row, n, k, x, ldx, m, y, ldy, scratch);
        default:
            return;
    }
}

} // namespace avx2
} // namespace vx_cpu

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else // not x86

namespace vx_cpu {
namespace avx2 {

void packed_product(ggml_type, const uint8_t*, size_t, int64_t, int64_t, const float*, int64_t, int64_t, float*,
                    int64_t, float*) {}
void packed_product_nn(int64_t, int64_t, int64_t, const float*, int64_t, const float*, int64_t, float*, int64_t,
                       bool) {}

} // namespace avx2
} // namespace vx_cpu

#endif
