// Pieces the packed products' AVX2 bodies share: the 8 x 8 transpose of
// their packing, and the store of a 6 x 16 block of sums. Included inside
// the bodies' target pragmas.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace vx_cpu {
namespace avx2 {
// Internal to each body that includes this (the bodies differ in their
// target instruction sets).
namespace {

// r[i] becomes lane i of every r[j]: the 8 x 8 transpose.
inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// The 6 x 16 block of sums acc into y (rows ldy floats apart): stored when
// `first`, else added; only `rows` x `cols` of it are written.
inline void store_block(const __m256 acc[6][2], float* y, int64_t ldy, bool first, int64_t rows, int64_t cols) {
    if (cols == 16) {
        for (int64_t r = 0; r < rows; ++r) {
            float* out = y + r * ldy;
            if (first) {
                _mm256_storeu_ps(out, acc[r][0]);
                _mm256_storeu_ps(out + 8, acc[r][1]);
            } else {
                _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), acc[r][0]));
                _mm256_storeu_ps(out + 8, _mm256_add_ps(_mm256_loadu_ps(out + 8), acc[r][1]));
            }
        }
        return;
    }
    alignas(32) float part[16];
    for (int64_t r = 0; r < rows; ++r) {
        _mm256_store_ps(part, acc[r][0]);
        _mm256_store_ps(part + 8, acc[r][1]);
        float* out = y + r * ldy;
        for (int64_t j = 0; j < cols; ++j) {
            out[j] = first ? part[j] : out[j] + part[j];
        }
    }
}

} // namespace
} // namespace avx2
} // namespace vx_cpu
