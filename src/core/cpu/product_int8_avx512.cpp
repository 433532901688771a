// AVX-512 body of the Q8_0 integer products (product_int8.h), for machines
// with AVX-512 VNNI (Isa::avx512): the register blocks of the AVX2 body,
// 6 x 16 outputs in 256-bit registers, with vpdpbusd summing four products
// into each 32-bit sum at once. vpdpbusd multiplies unsigned bytes by signed
// ones: the activation bytes are flipped to unsigned (a + 128, one vpxor per
// broadcast) and meet the weights' signed bytes, and each sum starts at -128
// times the weight block's sum of values (kept with the packed block), so
// the block's sum is that of the signed products exactly. The weights are
// packed as bytes, [8][16][4] per block of 32 like the AVX2 body's other
// types, followed by the rows' sixteen scales and sixteen starting sums.

#include "core/cpu/no_contract.h"

#include "core/cpu/product_int8.h"

#include "core/cpu/isa.h"
#include "core/cpu/product_packed.h"
#include "core/cpu/quant_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Everything below is compiled for AVX-512 VNNI; only plain functions and
// internal-linkage helpers live here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")
#endif

#include "core/cpu/packed_avx2.h"

namespace vx_cpu {
namespace avx512 {

namespace {

constexpr int64_t kRows       = kInt8RowGroup; // activation rows of a register block
constexpr int64_t kCols       = 16;            // weight rows of a register block
constexpr int64_t kMaxRows    = kPackedRows;   // weight rows of a tile packed at once
constexpr int64_t kByteSteps  = kQuantBlock / 4;
constexpr int64_t kBlockBytes = kCols * kQuantBlock + 2 * kCols * 4; // bytes, scales, starting sums

inline float half_scale(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

// Blocks [b0, b0 + nb) of `rows` (at most 16) Q8_0 weight rows into dst, nb
// packed blocks; missing rows are zeros.
void pack_weights(const uint8_t* w, size_t w_row, int64_t rows, int64_t b0, int64_t nb, uint8_t* dst) {
    alignas(32) float   scale[kCols];
    alignas(32) int32_t start[kCols];
    __m256i             q[kCols];
    const __m256i       ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
    for (int64_t b = 0; b < nb; ++b, dst += kBlockBytes) {
        for (int64_t r = 0; r < kCols; ++r) {
            if (r >= rows) {
                q[r]     = _mm256_setzero_si256();
                scale[r] = 0.0f;
                start[r] = 0;
                continue;
            }
            const uint8_t* blk = w + r * w_row + (b0 + b) * 34; // F16 scale, 32 int8 values
            scale[r]           = half_scale(blk);
            q[r]               = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
            const __m256i s    = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, q[r]), ones16);
            __m128i       s4   = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
            s4                 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(1, 0, 3, 2)));
            s4                 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(2, 3, 0, 1)));
            start[r]           = -128 * _mm_cvtsi128_si32(s4);
        }
        // Eight rows' 32 bytes as eight groups of four; transposed, register
        // s holds step s.
        for (int64_t half = 0; half < 2; ++half) {
            __m256 v[8];
            for (int r = 0; r < 8; ++r) {
                v[r] = _mm256_castsi256_ps(q[half * 8 + r]);
            }
            avx2::transpose8(v);
            for (int s = 0; s < 8; ++s) {
                _mm256_storeu_ps(reinterpret_cast<float*>(dst + (s * 2 + half) * 32), v[s]);
            }
        }
        std::memcpy(dst + kCols * kQuantBlock, scale, sizeof(scale));
        std::memcpy(dst + kCols * kQuantBlock + sizeof(scale), start, sizeof(start));
    }
}

inline __m256i quad_at(const int8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// The 32-bit sums of six quantised activation byte rows (a, rows lda apart)
// against one packed block of sixteen weight rows, and their addition into
// f [6][2] with the blocks' scales.
inline void rows6(const int8_t* a, int64_t lda, const uint8_t* wp, const float* scale, int64_t kb, __m256* f) {
    const auto*   wq   = reinterpret_cast<const __m256i*>(wp);
    const auto*   init = reinterpret_cast<const __m256i*>(wp + kCols * kQuantBlock + kCols * 4);
    const __m256i i0 = _mm256_loadu_si256(init), i1 = _mm256_loadu_si256(init + 1);
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i       c00 = i0, c01 = i1, c10 = i0, c11 = i1, c20 = i0, c21 = i1, c30 = i0, c31 = i1, c40 = i0, c41 = i1,
            c50 = i0, c51 = i1;
    const int8_t* a1 = a + lda; // rows 1, 3 and 5 from here, rows 0, 2 and 4 from a
    const int64_t l2 = 2 * lda, l4 = 4 * lda;
#pragma GCC unroll 8
    for (int64_t s = 0; s < kByteSteps; ++s) {
        const __m256i b0 = _mm256_loadu_si256(wq + 2 * s), b1 = _mm256_loadu_si256(wq + 2 * s + 1);
        __m256i       v  = _mm256_xor_si256(quad_at(a + 4 * s), flip);
        c00              = _mm256_dpbusd_epi32(c00, v, b0);
        c01              = _mm256_dpbusd_epi32(c01, v, b1);
        v                = _mm256_xor_si256(quad_at(a1 + 4 * s), flip);
        c10              = _mm256_dpbusd_epi32(c10, v, b0);
        c11              = _mm256_dpbusd_epi32(c11, v, b1);
        v                = _mm256_xor_si256(quad_at(a + l2 + 4 * s), flip);
        c20              = _mm256_dpbusd_epi32(c20, v, b0);
        c21              = _mm256_dpbusd_epi32(c21, v, b1);
        v                = _mm256_xor_si256(quad_at(a1 + l2 + 4 * s), flip);
        c30              = _mm256_dpbusd_epi32(c30, v, b0);
        c31              = _mm256_dpbusd_epi32(c31, v, b1);
        v                = _mm256_xor_si256(quad_at(a + l4 + 4 * s), flip);
        c40              = _mm256_dpbusd_epi32(c40, v, b0);
        c41              = _mm256_dpbusd_epi32(c41, v, b1);
        v                = _mm256_xor_si256(quad_at(a1 + l4 + 4 * s), flip);
        c50              = _mm256_dpbusd_epi32(c50, v, b0);
        c51              = _mm256_dpbusd_epi32(c51, v, b1);
        // Keeps the twelve sums in registers step by step.
        __asm__("" : "+v"(c00), "+v"(c01), "+v"(c10), "+v"(c11), "+v"(c20), "+v"(c21), "+v"(c30), "+v"(c31),
                "+v"(c40), "+v"(c41), "+v"(c50), "+v"(c51));
    }
    const __m256i dots[kRows][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
    const auto*   sc             = reinterpret_cast<const float*>(wp + kCols * kQuantBlock);
    for (int64_t r = 0; r < kRows; ++r) {
        const __m256 d = _mm256_broadcast_ss(scale + r * kb);
        f[2 * r]       = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots[r][0]), _mm256_mul_ps(_mm256_loadu_ps(sc), d), f[2 * r]);
        f[2 * r + 1] =
            _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots[r][1]), _mm256_mul_ps(_mm256_loadu_ps(sc + 8), d), f[2 * r + 1]);
    }
}

// The 6 x 16 block of y at `y` (rows ldy apart) from six quantised
// activation rows (x at the width block's start, rows k values apart) and nb
// packed weight blocks: stored (first block of the width) or added; only
// `rows` x `cols` of it are written.
void block(int64_t nb, const Int8Rows& x, int64_t k, const uint8_t* wp, float* y, int64_t ldy, bool first,
           int64_t rows, int64_t cols) {
    const int64_t kb = k / kQuantBlock;
    __m256        f[kRows][2];
    for (auto& row : f) {
        row[0] = row[1] = _mm256_setzero_ps();
    }
    for (int64_t b = 0; b < nb; ++b, wp += kBlockBytes) {
        rows6(x.bytes + b * kQuantBlock, k, wp, x.scale + b, kb, f[0]);
    }
    avx2::store_block(f, y, ldy, first, rows, cols);
}

} // namespace

void int8_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const Int8Rows& x,
                  int64_t m, float* y, int64_t ldy, void* scratch_bytes) {
    if (type != GGML_TYPE_Q8_0) {
        return;
    }
    auto* scratch = static_cast<uint8_t*>(scratch_bytes);
    for (int64_t n0 = 0; n0 < n; n0 += kMaxRows) {
        const int64_t nr = std::min(kMaxRows, n - n0);
        for (int64_t k0 = 0; k0 < k; k0 += kPackedWidth) {
            const int64_t b0 = k0 / kQuantBlock, nb = (std::min(k, k0 + kPackedWidth) - k0) / kQuantBlock;
            for (int64_t s = 0; s < nr; s += kCols) {
                pack_weights(w + (n0 + s) * w_row, w_row, std::min(kCols, nr - s), b0, nb,
                             scratch + (s / kCols) * nb * kBlockBytes);
            }
            for (int64_t m0 = 0; m0 < m; m0 += kRows) {
                const Int8Rows rows = int8_rows_from(x, k, m0);
                const Int8Rows at{nullptr, rows.bytes + k0, rows.scale + b0, rows.sum + b0, nullptr};
                for (int64_t s = 0; s < nr; s += kCols) {
                    block(nb, at, k, scratch + (s / kCols) * nb * kBlockBytes, y + m0 * ldy + n0 + s, ldy, k0 == 0,
                          std::min(kRows, m - m0), std::min(kCols, nr - s));
                }
            }
        }
    }
}

} // namespace avx512
} // namespace vx_cpu

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else // not x86

namespace vx_cpu {
namespace avx512 {

void int8_product(ggml_type, const uint8_t*, size_t, int64_t, int64_t, const Int8Rows&, int64_t, float*, int64_t,
                  void*) {}

} // namespace avx512
} // namespace vx_cpu

#endif
