// AVX2 body of the integer products (product_int8.h).
//
// Per block of kPackedWidth of the shared width: the tile's weight rows are
// unpacked and packed sixteen at a time, per block of 32 as steps of the
// width for the sixteen rows (Q8_0: [16][16][2] 16-bit values, step s holding
// values 2s and 2s + 1 of each row; the other types: [8][16][4] bytes)
// followed by the rows' sixteen scales and sixteen offsets; Q2_K, Q3_K and
// Q6_K: the bytes, then per half of 16 the rows' factors as 16-bit pairs
// ([2][16][2]), the sixteen scales and per half sixteen offsets. Then for every
// six activation rows (read in place) each sixteen weight rows give a 6 x 16
// block of the result: per step two loads of weights, six broadcasts of
// activations, twelve multiply-adds of pairs (vpmaddwd into 32-bit sums, or
// vpmaddubsw into 16-bit sums, widened by vpmaddwd every four or eight
// steps), exact over the block of 32; at each block's end the sums are
// widened to F32 and added with their scales into the block's F32 sums,
// which go to the result at the end of the width's block.

#include "core/cpu/no_contract.h"

#include "core/cpu/product_int8.h"

#include "core/cpu/product_packed.h"
#include "core/cpu/quant_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

#include "core/cpu/int8_decode_avx2.h"
#include "core/cpu/packed_avx2.h"

namespace vx_cpu {
namespace avx2 {

namespace {

constexpr int64_t kRows       = kInt8RowGroup; // activation rows of a register block
constexpr int64_t kCols       = 16;            // weight rows of a register block
constexpr int64_t kMaxRows    = kPackedRows;   // weight rows of a tile packed at once
constexpr int64_t kSteps      = kQuantBlock / 2;
constexpr int64_t kBlockBytes = kCols * kQuantBlock * 2 + 2 * kCols * 4; // one packed block of 32 (Q8_0)
constexpr int64_t kByteSteps  = kQuantBlock / 4;
constexpr int64_t kSmallBytes = kCols * kQuantBlock + 2 * kCols * 4;     // the same, values as bytes
constexpr int64_t kHalfBytes  = kCols * kQuantBlock + 2 * kCols * 4 + 3 * kCols * 4; // bytes, factors, scales, offsets

// Bytes of a packed block of 32 for type T.
template <ggml_type T>
constexpr int64_t packed_block_bytes() {
    return T == GGML_TYPE_Q8_0 ? kBlockBytes : quant_halves(T) ? kHalfBytes : kSmallBytes;
}

// Decoding of a block of 32 weights: int8_decode_avx2.h.
using namespace int8_decode;

// Blocks [b0, b0 + nb) of `rows` (at most 16) weight rows into dst, nb
// packed blocks; missing rows are zeros.
template <ggml_type T>
void pack_weights(const uint8_t* w, size_t w_row, int64_t rows, int64_t b0, int64_t nb, uint8_t* dst) {
    alignas(32) float scale[kCols], offset[kCols], offsets[2][kCols];
    alignas(32) int16_t factors[2][kCols][2];
    __m256i           q[kCols];
    for (int64_t b = 0; b < nb; ++b, dst += packed_block_bytes<T>()) {
        for (int64_t r = 0; r < kCols; ++r) {
            if (r >= rows) {
                q[r]     = _mm256_setzero_si256();
                scale[r] = offset[r] = offsets[0][r] = offsets[1][r] = 0.0f;
                factors[0][r][0] = factors[0][r][1] = factors[1][r][0] = factors[1][r][1] = 0;
            } else if constexpr (quant_halves(T)) {
                int16_t f[2];
                float   o[2];
                q[r]          = decode_halves<T>(w + r * w_row, b0 + b, f, &scale[r], o);
                offsets[0][r] = o[0], offsets[1][r] = o[1];
                factors[0][r][0] = factors[0][r][1] = f[0];
                factors[1][r][0] = factors[1][r][1] = f[1];
            } else {
                q[r] = decode<T>(w + r * w_row, b0 + b, &scale[r], &offset[r]);
            }
        }
        if constexpr (T != GGML_TYPE_Q8_0) {
            // Eight rows' 32 bytes as eight groups of four; transposed,
            // register s holds step s.
            for (int64_t half = 0; half < 2; ++half) {
                __m256 v[8];
                for (int r = 0; r < 8; ++r) {
                    v[r] = _mm256_castsi256_ps(q[half * 8 + r]);
                }
                transpose8(v);
                for (int s = 0; s < 8; ++s) {
                    _mm256_storeu_ps(reinterpret_cast<float*>(dst + (s * 2 + half) * 32), v[s]);
                }
            }
            if constexpr (quant_halves(T)) {
                uint8_t* tail = dst + kCols * kQuantBlock;
                std::memcpy(tail, factors, sizeof(factors));
                std::memcpy(tail + sizeof(factors), scale, sizeof(scale));
                std::memcpy(tail + sizeof(factors) + sizeof(scale), offsets, sizeof(offsets));
                continue;
            }
            std::memcpy(dst + kCols * kQuantBlock, scale, sizeof(scale));
            std::memcpy(dst + kCols * kQuantBlock + sizeof(scale), offset, sizeof(offset));
            continue;
        }
        auto* out = reinterpret_cast<int16_t*>(dst);
        for (int64_t half = 0; half < 2; ++half) {
            for (int64_t part = 0; part < 2; ++part) {
                // Eight rows' values [16 part, 16 part + 16) as eight pairs
                // each; transposed, register s holds step 8 part + s.
                __m256 v[8];
                for (int r = 0; r < 8; ++r) {
                    const __m128i bytes = part == 0 ? _mm256_castsi256_si128(q[half * 8 + r])
                                                    : _mm256_extracti128_si256(q[half * 8 + r], 1);
                    v[r]                = _mm256_castsi256_ps(_mm256_cvtepi8_epi16(bytes));
                }
                transpose8(v);
                for (int s = 0; s < 8; ++s) {
                    _mm256_storeu_ps(reinterpret_cast<float*>(out + ((part * 8 + s) * kCols + half * 8) * 2), v[s]);
                }
            }
        }
        std::memcpy(dst + kCols * kQuantBlock * 2, scale, sizeof(scale));
        std::memcpy(dst + kCols * kQuantBlock * 2 + sizeof(scale), offset, sizeof(offset));
    }
}

inline __m256i pair_at(const int16_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// The 32-bit sums of six quantised activation rows (a, rows lda values
// apart) against one packed Q8_0 block of sixteen weight rows, and their
// addition into f [6][2] with the blocks' scales.
inline void rows6(const int16_t* a, int64_t lda, const uint8_t* wp, const float* scale, int64_t kb, __m256* f) {
    const auto*    wq  = reinterpret_cast<const __m256i*>(wp);
    __m256i        c00 = _mm256_setzero_si256(), c01 = _mm256_setzero_si256(), c10 = _mm256_setzero_si256(),
            c11 = _mm256_setzero_si256(), c20 = _mm256_setzero_si256(), c21 = _mm256_setzero_si256(),
            c30 = _mm256_setzero_si256(), c31 = _mm256_setzero_si256(), c40 = _mm256_setzero_si256(),
            c41 = _mm256_setzero_si256(), c50 = _mm256_setzero_si256(), c51 = _mm256_setzero_si256();
    const int16_t* a1 = a + lda; // rows 1, 3 and 5 from here, rows 0, 2 and 4 from a
    const int64_t  l2 = 2 * lda, l4 = 4 * lda;
#pragma GCC unroll 16
    for (int64_t s = 0; s < kSteps; ++s) {
        const __m256i b0 = _mm256_loadu_si256(wq + 2 * s), b1 = _mm256_loadu_si256(wq + 2 * s + 1);
        __m256i       v  = pair_at(a + 2 * s);
        c00              = _mm256_add_epi32(c00, _mm256_madd_epi16(v, b0));
        c01              = _mm256_add_epi32(c01, _mm256_madd_epi16(v, b1));
        v                = pair_at(a1 + 2 * s);
        c10              = _mm256_add_epi32(c10, _mm256_madd_epi16(v, b0));
        c11              = _mm256_add_epi32(c11, _mm256_madd_epi16(v, b1));
        v                = pair_at(a + l2 + 2 * s);
        c20              = _mm256_add_epi32(c20, _mm256_madd_epi16(v, b0));
        c21              = _mm256_add_epi32(c21, _mm256_madd_epi16(v, b1));
        v                = pair_at(a1 + l2 + 2 * s);
        c30              = _mm256_add_epi32(c30, _mm256_madd_epi16(v, b0));
        c31              = _mm256_add_epi32(c31, _mm256_madd_epi16(v, b1));
        v                = pair_at(a + l4 + 2 * s);
        c40              = _mm256_add_epi32(c40, _mm256_madd_epi16(v, b0));
        c41              = _mm256_add_epi32(c41, _mm256_madd_epi16(v, b1));
        v                = pair_at(a1 + l4 + 2 * s);
        c50              = _mm256_add_epi32(c50, _mm256_madd_epi16(v, b0));
        c51              = _mm256_add_epi32(c51, _mm256_madd_epi16(v, b1));
        // Keeps the twelve sums in registers step by step (else the compiler
        // regroups the unrolled additions and spills them).
        __asm__("" : "+x"(c00), "+x"(c01), "+x"(c10), "+x"(c11), "+x"(c20), "+x"(c21), "+x"(c30), "+x"(c31),
                "+x"(c40), "+x"(c41), "+x"(c50), "+x"(c51));
    }
    const __m256i dots[kRows][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
    const auto*   sc             = reinterpret_cast<const float*>(wp + kCols * kQuantBlock * 2);
    for (int64_t r = 0; r < kRows; ++r) {
        const __m256 d = _mm256_broadcast_ss(scale + r * kb);
        f[2 * r]       = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots[r][0]), _mm256_mul_ps(_mm256_loadu_ps(sc), d), f[2 * r]);
        f[2 * r + 1] =
            _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots[r][1]), _mm256_mul_ps(_mm256_loadu_ps(sc + 8), d), f[2 * r + 1]);
    }
}

inline __m256i quad_at(const int8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// Steps [s0, s0 + Steps) of six activation byte rows against a packed byte
// block, as 16-bit sums of pairs widened to 32 bits, each sum of weight rows
// 0-7 times f0 and of rows 8-15 times f1 (16-bit pairs), and added into c.
template <int64_t Steps>
inline void byte_steps(const int8_t* a, int64_t lda, const __m256i* wq, int64_t s0, __m256i* c, __m256i f0,
                       __m256i f1) {
    const int8_t*  a1   = a + lda;
    const int64_t  l2 = 2 * lda, l4 = 4 * lda;
    __m256i        c00 = _mm256_setzero_si256(), c01 = _mm256_setzero_si256(), c10 = _mm256_setzero_si256(),
            c11 = _mm256_setzero_si256(), c20 = _mm256_setzero_si256(), c21 = _mm256_setzero_si256(),
            c30 = _mm256_setzero_si256(), c31 = _mm256_setzero_si256(), c40 = _mm256_setzero_si256(),
            c41 = _mm256_setzero_si256(), c50 = _mm256_setzero_si256(), c51 = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int64_t s = s0; s < s0 + Steps; ++s) {
        const __m256i b0 = _mm256_loadu_si256(wq + 2 * s), b1 = _mm256_loadu_si256(wq + 2 * s + 1);
        __m256i       v  = quad_at(a + 4 * s);
        c00              = _mm256_add_epi16(c00, _mm256_maddubs_epi16(b0, v));
        c01              = _mm256_add_epi16(c01, _mm256_maddubs_epi16(b1, v));
        v                = quad_at(a1 + 4 * s);
        c10              = _mm256_add_epi16(c10, _mm256_maddubs_epi16(b0, v));
        c11              = _mm256_add_epi16(c11, _mm256_maddubs_epi16(b1, v));
        v                = quad_at(a + l2 + 4 * s);
        c20              = _mm256_add_epi16(c20, _mm256_maddubs_epi16(b0, v));
        c21              = _mm256_add_epi16(c21, _mm256_maddubs_epi16(b1, v));
        v                = quad_at(a1 + l2 + 4 * s);
        c30              = _mm256_add_epi16(c30, _mm256_maddubs_epi16(b0, v));
        c31              = _mm256_add_epi16(c31, _mm256_maddubs_epi16(b1, v));
        v                = quad_at(a + l4 + 4 * s);
        c40              = _mm256_add_epi16(c40, _mm256_maddubs_epi16(b0, v));
        c41              = _mm256_add_epi16(c41, _mm256_maddubs_epi16(b1, v));
        v                = quad_at(a1 + l4 + 4 * s);
        c50              = _mm256_add_epi16(c50, _mm256_maddubs_epi16(b0, v));
        c51              = _mm256_add_epi16(c51, _mm256_maddubs_epi16(b1, v));
        __asm__("" : "+x"(c00), "+x"(c01), "+x"(c10), "+x"(c11), "+x"(c20), "+x"(c21), "+x"(c30), "+x"(c31),
                "+x"(c40), "+x"(c41), "+x"(c50), "+x"(c51));
    }
    const __m256i sums[2 * kRows] = {c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51};
    for (int64_t i = 0; i < 2 * kRows; ++i) {
        c[i] = _mm256_add_epi32(c[i], _mm256_madd_epi16(sums[i], i % 2 == 0 ? f0 : f1));
    }
}

// rows6 for weights of unsigned values below 16 (Four) or 32 held as bytes
// and activation bytes: a pair's two products stay within 2 * 31 * 127, so
// eight steps of 16-bit sums (four for values below 32) cannot overflow.
template <bool Four>
inline void byte_rows6(const int8_t* a, int64_t lda, const uint8_t* wp, const float* scale, const float* sum,
                       int64_t kb, __m256* f) {
    const auto* wq = reinterpret_cast<const __m256i*>(wp);
    __m256i     c[2 * kRows];
    for (auto& v : c) {
        v = _mm256_setzero_si256();
    }
    const __m256i ones = _mm256_set1_epi16(1);
    if constexpr (Four) {
        byte_steps<kByteSteps>(a, lda, wq, 0, c, ones, ones);
    } else {
        byte_steps<kByteSteps / 2>(a, lda, wq, 0, c, ones, ones);
        byte_steps<kByteSteps / 2>(a, lda, wq, kByteSteps / 2, c, ones, ones);
    }
    const auto* sc = reinterpret_cast<const float*>(wp + kCols * kQuantBlock);
    for (int64_t r = 0; r < kRows; ++r) {
        const __m256 d = _mm256_broadcast_ss(scale + r * kb);
        f[2 * r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(c[2 * r]), _mm256_mul_ps(_mm256_loadu_ps(sc), d), f[2 * r]);
        f[2 * r + 1] =
            _mm256_fmadd_ps(_mm256_cvtepi32_ps(c[2 * r + 1]), _mm256_mul_ps(_mm256_loadu_ps(sc + 8), d), f[2 * r + 1]);
    }
    for (int64_t r = 0; r < kRows; ++r) {
        const __m256 t = _mm256_broadcast_ss(sum + r * kb);
        f[2 * r]       = _mm256_fmadd_ps(_mm256_loadu_ps(sc + kCols), t, f[2 * r]);
        f[2 * r + 1]   = _mm256_fmadd_ps(_mm256_loadu_ps(sc + kCols + 8), t, f[2 * r + 1]);
    }
}

// byte_rows6 for weights of halves of 16 with factors (Q2_K, Q3_K, Q6_K):
// each half's 16-bit sums widened by its factors, every two steps for values
// below 64 (2 * 2 * 63 * 127 fits in 16 bits), else every four; then the
// scales, and per half its offsets times the activations' sums of the half
// (half: the rows' sums of this block's halves, rows 2 kb apart).
template <ggml_type T>
inline void half_rows6(const int8_t* a, int64_t lda, const uint8_t* wp, const float* scale, const float* half,
                       int64_t kb, __m256* f) {
    const auto* wq = reinterpret_cast<const __m256i*>(wp);
    const auto* fq = reinterpret_cast<const __m256i*>(wp + kCols * kQuantBlock);
    __m256i     c[2 * kRows];
    for (auto& v : c) {
        v = _mm256_setzero_si256();
    }
    for (int64_t h = 0; h < 2; ++h) {
        const __m256i f0 = _mm256_loadu_si256(fq + 2 * h), f1 = _mm256_loadu_si256(fq + 2 * h + 1);
        if constexpr (quant_value_bound(T) > 32) {
            byte_steps<2>(a, lda, wq, 4 * h, c, f0, f1);
            byte_steps<2>(a, lda, wq, 4 * h + 2, c, f0, f1);
        } else {
            byte_steps<4>(a, lda, wq, 4 * h, c, f0, f1);
        }
    }
    const auto* sc = reinterpret_cast<const float*>(wp + kCols * kQuantBlock + 4 * 32);
    for (int64_t r = 0; r < kRows; ++r) {
        const __m256 d = _mm256_broadcast_ss(scale + r * kb);
        f[2 * r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(c[2 * r]), _mm256_mul_ps(_mm256_loadu_ps(sc), d), f[2 * r]);
        f[2 * r + 1] =
            _mm256_fmadd_ps(_mm256_cvtepi32_ps(c[2 * r + 1]), _mm256_mul_ps(_mm256_loadu_ps(sc + 8), d), f[2 * r + 1]);
    }
    for (int64_t h = 0; h < 2; ++h) {
        const float* off = sc + kCols * (1 + h);
        for (int64_t r = 0; r < kRows; ++r) {
            const __m256 t = _mm256_broadcast_ss(half + r * 2 * kb + h);
            f[2 * r]       = _mm256_fmadd_ps(_mm256_loadu_ps(off), t, f[2 * r]);
            f[2 * r + 1]   = _mm256_fmadd_ps(_mm256_loadu_ps(off + 8), t, f[2 * r + 1]);
        }
    }
}

// The 6 x 16 block of y at `y` (rows ldy apart) from six quantised
// activation rows (x at the width block's start, rows k values apart) and nb
// packed weight blocks: stored (first block of the width) or added; only
// `rows` x `cols` of it are written.
template <ggml_type T>
void block(int64_t nb, const Int8Rows& x, int64_t k, const uint8_t* wp, float* y, int64_t ldy, bool first,
           int64_t rows, int64_t cols) {
    const int64_t kb = k / kQuantBlock;
    __m256        f[kRows][2];
    for (auto& row : f) {
        row[0] = row[1] = _mm256_setzero_ps();
    }
    for (int64_t b = 0; b < nb; ++b, wp += packed_block_bytes<T>()) {
        const int64_t at = b * kQuantBlock;
        if constexpr (T == GGML_TYPE_Q8_0) {
            rows6(x.q + at, k, wp, x.scale + b, kb, f[0]);
        } else if constexpr (quant_halves(T)) {
            half_rows6<T>(x.bytes + at, k, wp, x.scale + b, x.half + 2 * b, kb, f[0]);
        } else {
            constexpr bool four = T == GGML_TYPE_Q4_0 || T == GGML_TYPE_Q4_1 || T == GGML_TYPE_Q4_K;
            byte_rows6<four>(x.bytes + at, k, wp, x.scale + b, x.sum + b, kb, f[0]);
        }
    }
    store_block(f, y, ldy, first, rows, cols);
}

template <ggml_type T>
void product(const uint8_t* w, size_t w_row, int64_t n, int64_t k, const Int8Rows& x, int64_t m, float* y,
             int64_t ldy, uint8_t* scratch) {
    for (int64_t n0 = 0; n0 < n; n0 += kMaxRows) {
        const int64_t nr = std::min(kMaxRows, n - n0);
        for (int64_t k0 = 0; k0 < k; k0 += kPackedWidth) {
            const int64_t b0 = k0 / kQuantBlock, nb = (std::min(k, k0 + kPackedWidth) - k0) / kQuantBlock;
            for (int64_t s = 0; s < nr; s += kCols) {
                pack_weights<T>(w + (n0 + s) * w_row, w_row, std::min(kCols, nr - s), b0, nb,
                                scratch + (s / kCols) * nb * packed_block_bytes<T>());
            }
            for (int64_t m0 = 0; m0 < m; m0 += kRows) {
                const Int8Rows rows = int8_rows_from(x, k, m0);
                const Int8Rows at{rows.q != nullptr ? rows.q + k0 : nullptr,
                                  rows.bytes != nullptr ? rows.bytes + k0 : nullptr, rows.scale + b0, rows.sum + b0,
                                  rows.half != nullptr ? rows.half + 2 * b0 : nullptr};
                for (int64_t s = 0; s < nr; s += kCols) {
                    block<T>(nb, at, k, scratch + (s / kCols) * nb * packed_block_bytes<T>(),
                                               y + m0 * ldy + n0 + s, ldy, k0 == 0, std::min(kRows, m - m0),
                                               std::min(kCols, nr - s));
                }
            }
        }
    }
}

// The largest magnitude of eight lanes, in every lane.
inline __m256 lanes_max(__m256 v) {
    v = _mm256_max_ps(v, _mm256_permute2f128_ps(v, v, 1));
    v = _mm256_max_ps(v, _mm256_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm256_max_ps(v, _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)));
}

} // namespace

void quantize_rows(const float* x, int64_t ldx, int64_t rows, int64_t k, const Int8Rows& out) {
    const int64_t kb   = k / kQuantBlock;
    const __m256  sign = _mm256_set1_ps(-0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t b = 0; b < kb; ++b) {
            const float* p = x + r * ldx + b * kQuantBlock;
            __m256       v[4];
            __m256       amax = _mm256_setzero_ps();
            for (int i = 0; i < 4; ++i) {
                v[i] = _mm256_loadu_ps(p + 8 * i);
                amax = _mm256_max_ps(_mm256_andnot_ps(sign, v[i]), amax);
            }
            const float top = _mm256_cvtss_f32(lanes_max(amax));
            const float inv = top > 0.0f ? 127.0f / top : 0.0f;
            __m256i     q[4];
            for (int i = 0; i < 4; ++i) {
                q[i] = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], _mm256_set1_ps(inv)));
            }
            // Four blocks of eight 32-bit values to 32 16-bit ones, in order.
            const __m256i lo  = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[0], q[1]), _MM_SHUFFLE(3, 1, 2, 0));
            const __m256i hi  = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[2], q[3]), _MM_SHUFFLE(3, 1, 2, 0));
            if (out.q != nullptr) {
                auto* dst = reinterpret_cast<__m256i*>(out.q + r * k + b * kQuantBlock);
                _mm256_storeu_si256(dst, lo);
                _mm256_storeu_si256(dst + 1, hi);
            } else {
                const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.bytes + r * k + b * kQuantBlock), bytes);
            }
            const float scale     = top / 127.0f;
            out.scale[r * kb + b] = scale;
            if (out.half != nullptr) {
                // The halves' sums in lanes 0 and 4 of eight partial sums each.
                __m256i h = _mm256_add_epi32(_mm256_permute2x128_si256(q[0], q[2], 0x20),
                                             _mm256_permute2x128_si256(q[0], q[2], 0x31));
                h         = _mm256_add_epi32(h, _mm256_add_epi32(_mm256_permute2x128_si256(q[1], q[3], 0x20),
                                                                 _mm256_permute2x128_si256(q[1], q[3], 0x31)));
                h         = _mm256_add_epi32(h, _mm256_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
                h         = _mm256_add_epi32(h, _mm256_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
                const int32_t h0 = _mm256_cvtsi256_si32(h), h1 = _mm256_extract_epi32(h, 4);
                out.half[r * 2 * kb + 2 * b]     = scale * float(h0);
                out.half[r * 2 * kb + 2 * b + 1] = scale * float(h1);
                out.sum[r * kb + b]              = scale * float(h0 + h1);
                continue;
            }
            __m256i s  = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
            __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
            s4         = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(1, 0, 3, 2)));
            s4         = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(2, 3, 0, 1)));
            out.sum[r * kb + b] = scale * float(_mm_cvtsi128_si32(s4));
        }
    }
}

void int8_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const Int8Rows& x,
                  int64_t m, float* y, int64_t ldy, void* scratch) {
    with_quant_type(type, [&](auto t) {
        product<decltype(t)::value>(w, w_row, n, k, x, m, y, ldy, static_cast<uint8_t*>(scratch));
    });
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

void quantize_rows(const float*, int64_t, int64_t, int64_t, const Int8Rows&) {}
void int8_product(ggml_type, const uint8_t*, size_t, int64_t, int64_t, const Int8Rows&, int64_t, float*, int64_t,
                  void*) {}

} // namespace avx2
} // namespace vx_cpu

#endif
