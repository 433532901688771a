// AVX2 body of the integer products (product_int8.h).
//
// Per block of kPackedWidth of the shared width: the tile's weight rows are
// unpacked and packed sixteen at a time, per block of 32 as [16][16][2]
// 16-bit values (step s holds values 2s and 2s + 1 of each of the sixteen
// rows) followed by the rows' sixteen scales and sixteen offsets. Then for
// every six activation rows (read in place, held in 16 bits) each sixteen
// weight rows give a 6 x 16 block of the result: per step of two values, two
// loads of weights, six broadcasts of an activation pair, twelve vpmaddwd
// into twelve 32-bit sums, exact over the block of 32; at each block's end
// the sums are widened to F32 and added with their scales into the block's
// F32 sums, which go to the result at the end of the width's block.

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

#include "core/cpu/transpose_avx2.h"

namespace vx_cpu {
namespace avx2 {

namespace {

constexpr int64_t kRows       = kInt8RowGroup; // activation rows of a register block
constexpr int64_t kCols       = 16;            // weight rows of a register block
constexpr int64_t kMaxRows    = kPackedRows;   // weight rows of a tile packed at once
constexpr int64_t kSteps      = kQuantBlock / 2;
constexpr int64_t kBlockBytes = kCols * kQuantBlock * 2 + 2 * kCols * 4; // one packed block of 32

// Blocks [b0, b0 + nb) of `rows` (at most 16) weight rows into dst, nb
// packed blocks; missing rows are zeros.
template <ggml_type T>
void pack_weights(const uint8_t* w, size_t w_row, int64_t rows, int64_t b0, int64_t nb, uint8_t* dst) {
    alignas(32) int8_t q[kCols][kQuantBlock];
    alignas(32) float  scale[kCols], offset[kCols];
    for (int64_t b = 0; b < nb; ++b, dst += kBlockBytes) {
        for (int64_t r = 0; r < kCols; ++r) {
            if (r < rows) {
                decode_block<T>(w + r * w_row, b0 + b, q[r], &scale[r], &offset[r]);
            } else {
                std::memset(q[r], 0, kQuantBlock);
                scale[r] = offset[r] = 0.0f;
            }
        }
        auto* out = reinterpret_cast<int16_t*>(dst);
        for (int64_t half = 0; half < 2; ++half) {
            for (int64_t part = 0; part < 2; ++part) {
                // Eight rows' values [16 part, 16 part + 16) as eight pairs
                // each; transposed, register s holds step 8 part + s.
                __m256 v[8];
                for (int r = 0; r < 8; ++r) {
                    const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(q[half * 8 + r] + part * 16));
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
// apart) against one packed block of sixteen weight rows, and their addition
// into f [6][2] with the blocks' scales (and offsets).
template <bool Offset>
inline void rows6(const int16_t* a, int64_t lda, const uint8_t* wp, const float* scale, const float* sum, int64_t kb,
                  __m256* f) {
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
    if constexpr (Offset) {
        for (int64_t r = 0; r < kRows; ++r) {
            const __m256 t = _mm256_broadcast_ss(sum + r * kb);
            f[2 * r]       = _mm256_fmadd_ps(_mm256_loadu_ps(sc + kCols), t, f[2 * r]);
            f[2 * r + 1]   = _mm256_fmadd_ps(_mm256_loadu_ps(sc + kCols + 8), t, f[2 * r + 1]);
        }
    }
}

// The 6 x 16 block of y at `y` (rows ldy apart) from six quantised
// activation rows (x at the width block's start, rows k values apart) and nb
// packed weight blocks: stored (first block of the width) or added; only
// `rows` x `cols` of it are written.
template <bool Offset>
void block(int64_t nb, const Int8Rows& x, int64_t k, const uint8_t* wp, float* y, int64_t ldy, bool first,
           int64_t rows, int64_t cols) {
    const int64_t kb = k / kQuantBlock;
    __m256        f[kRows][2];
    for (auto& row : f) {
        row[0] = row[1] = _mm256_setzero_ps();
    }
    for (int64_t b = 0; b < nb; ++b, wp += kBlockBytes) {
        const int64_t at = b * kQuantBlock;
        rows6<Offset>(x.q + at, k, wp, x.scale + b, x.sum + b, kb, f[0]);
    }
    if (cols == kCols) {
        for (int64_t r = 0; r < rows; ++r) {
            float* out = y + r * ldy;
            if (first) {
                _mm256_storeu_ps(out, f[r][0]);
                _mm256_storeu_ps(out + 8, f[r][1]);
            } else {
                _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), f[r][0]));
                _mm256_storeu_ps(out + 8, _mm256_add_ps(_mm256_loadu_ps(out + 8), f[r][1]));
            }
        }
        return;
    }
    alignas(32) float part[kCols];
    for (int64_t r = 0; r < rows; ++r) {
        _mm256_store_ps(part, f[r][0]);
        _mm256_store_ps(part + 8, f[r][1]);
        float* out = y + r * ldy;
        for (int64_t j = 0; j < cols; ++j) {
            out[j] = first ? part[j] : out[j] + part[j];
        }
    }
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
                                scratch + (s / kCols) * nb * kBlockBytes);
            }
            for (int64_t m0 = 0; m0 < m; m0 += kRows) {
                const Int8Rows rows = int8_rows_from(x, k, m0);
                const Int8Rows at{rows.q + k0, rows.scale + b0, rows.sum + b0};
                for (int64_t s = 0; s < nr; s += kCols) {
                    block<quant_has_offset(T)>(nb, at, k, scratch + (s / kCols) * nb * kBlockBytes,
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
            auto*         dst = reinterpret_cast<__m256i*>(out.q + r * k + b * kQuantBlock);
            _mm256_storeu_si256(dst, lo);
            _mm256_storeu_si256(dst + 1, hi);
            __m256i s  = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
            __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
            s4         = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(1, 0, 3, 2)));
            s4         = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(2, 3, 0, 1)));
            const float scale         = top / 127.0f;
            out.scale[r * kb + b]     = scale;
            out.sum[r * kb + b]       = scale * float(_mm_cvtsi128_si32(s4));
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
