// One block of 32 quantised weights decoded into a 256-bit register of
// unsigned byte values (decode_block and decode_halves of quant_blocks.h,
// vectorised), as the integer products' AVX2 and AVX-512 bodies pack their
// weight rows. Included inside the bodies' target pragmas (AVX2 at least).
#pragma once

#include "core/cpu/quant_blocks.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace vx_cpu {
namespace int8_decode {
// Internal to each body that includes this (the bodies differ in their
// target instruction sets).
namespace {

inline float half_scale(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 16 bytes of nibbles as 32 values: the low halves, then the high halves.
inline __m256i nibbles(const uint8_t* qs) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
    const __m128i mask  = _mm_set1_epi8(0x0F);
    return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(bytes, 4), mask), _mm_and_si128(bytes, mask));
}

// 0x10 in byte i where bit i of the 32 bits at p is set.
inline __m256i fifth_bits(const uint8_t* p) {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int32_t>(bits)),
                                               _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202,
                                                                 0x0101010101010101, 0x0000000000000000));
    const __m256i bit    = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201));
    return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit), _mm256_set1_epi8(0x10));
}

// Block b of a row of type T (no halves): its 32 values, its scale and the
// offset every value adds. Q8_0's signed values, or with Plus128 those plus
// 128 as unsigned bytes.
template <ggml_type T, bool Plus128 = false>
inline __m256i decode(const uint8_t* row, int64_t b, float* scale, float* offset) {
    if constexpr (T == GGML_TYPE_Q8_0) {
        const uint8_t* blk = row + b * 34;
        *scale             = half_scale(blk);
        *offset            = 0.0f;
        const __m256i v    = load(blk + 2);
        return Plus128 ? _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x80))) : v;
    } else if constexpr (T == GGML_TYPE_Q4_0) {
        const uint8_t* blk = row + b * 18;
        *scale             = half_scale(blk);
        *offset            = -8.0f * *scale;
        return nibbles(blk + 2);
    } else if constexpr (T == GGML_TYPE_Q4_1) {
        const uint8_t* blk = row + b * 20;
        *scale             = half_scale(blk);
        *offset            = half_scale(blk + 2);
        return nibbles(blk + 4);
    } else if constexpr (T == GGML_TYPE_Q5_0) {
        const uint8_t* blk = row + b * 22;
        *scale             = half_scale(blk);
        *offset            = -16.0f * *scale;
        return _mm256_or_si256(nibbles(blk + 6), fifth_bits(blk + 2));
    } else if constexpr (T == GGML_TYPE_Q5_1) {
        const uint8_t* blk = row + b * 24;
        *scale             = half_scale(blk);
        *offset            = half_scale(blk + 2);
        return _mm256_or_si256(nibbles(blk + 8), fifth_bits(blk + 4));
    } else {
        constexpr int64_t bytes = T == GGML_TYPE_Q4_K ? 144 : 176;
        const uint8_t*    sup   = row + (b / 8) * bytes;
        const int         j     = static_cast<int>(b % 8);
        uint8_t           sc = 0, mn = 0;
        quant_detail::k_scale_min(j, sup + 4, &sc, &mn);
        *scale           = half_scale(sup) * sc;
        *offset          = -(half_scale(sup + 2) * mn);
        const __m128i sh = _mm_cvtsi32_si128((j & 1) * 4);
        __m256i       v  = _mm256_and_si256(_mm256_srl_epi16(load(sup + (T == GGML_TYPE_Q4_K ? 16 : 48) + (j / 2) * 32), sh),
                                           _mm256_set1_epi8(0x0F));
        if constexpr (T == GGML_TYPE_Q5_K) {
            const __m256i hi = _mm256_and_si256(_mm256_srl_epi16(load(sup + 16), _mm_cvtsi32_si128(j)), _mm256_set1_epi8(1));
            v                = _mm256_or_si256(v, _mm256_slli_epi16(hi, 4));
        }
        return v;
    }
}

// Block b of a row of Q2_K, Q3_K or Q6_K: its 32 values, the integer
// factors of its two halves of 16, its scale and each half's offset.
template <ggml_type T, typename Factor>
inline __m256i decode_halves(const uint8_t* row, int64_t b, Factor* factor, float* scale, float* offset) {
    const int     j   = static_cast<int>(b % 8);
    const __m128i two = _mm_cvtsi32_si128(2 * (j % 4));
    if constexpr (T == GGML_TYPE_Q2_K) {
        const uint8_t* sup  = row + (b / 8) * kQ2KBytes;
        const float    dmin = half_scale(sup + 82);
        *scale              = half_scale(sup + 80);
        for (int h = 0; h < 2; ++h) {
            const uint8_t f = sup[2 * j + h];
            factor[h]       = static_cast<Factor>(f & 0x0F);
            offset[h]       = -(dmin * float(f >> 4));
        }
        return _mm256_and_si256(_mm256_srl_epi16(load(sup + 16 + (j / 4) * 32), two), _mm256_set1_epi8(3));
    } else if constexpr (T == GGML_TYPE_Q3_K) {
        const uint8_t* sup = row + (b / 8) * kQ3KBytes;
        const float    d   = half_scale(sup + 108);
        *scale             = d;
        for (int h = 0; h < 2; ++h) {
            factor[h] = static_cast<Factor>(quant_detail::k3_factor(2 * j + h, sup + 96));
            offset[h] = -4.0f * (d * float(factor[h]));
        }
        const __m256i low  = _mm256_and_si256(_mm256_srl_epi16(load(sup + 32 + (j / 4) * 32), two), _mm256_set1_epi8(3));
        const __m256i high = _mm256_and_si256(_mm256_srl_epi16(load(sup), _mm_cvtsi32_si128(j)), _mm256_set1_epi8(1));
        return _mm256_or_si256(low, _mm256_slli_epi16(high, 2));
    } else {
        const uint8_t* sup = row + (b / 8) * kQ6KBytes;
        const float    d   = half_scale(sup + 208);
        *scale             = d;
        for (int h = 0; h < 2; ++h) {
            factor[h] = static_cast<Factor>(static_cast<int8_t>(sup[192 + 2 * j + h]));
            offset[h] = -32.0f * (d * float(factor[h]));
        }
        const __m256i low  = _mm256_and_si256(_mm256_srl_epi16(load(sup + (j / 4) * 64 + (j % 2) * 32),
                                                               _mm_cvtsi32_si128(4 * ((j % 4) / 2))),
                                              _mm256_set1_epi8(0x0F));
        const __m256i high = _mm256_and_si256(_mm256_srl_epi16(load(sup + 128 + (j / 4) * 32), two), _mm256_set1_epi8(3));
        return _mm256_or_si256(low, _mm256_slli_epi16(high, 4));
    }
}

} // namespace
} // namespace int8_decode
} // namespace vx_cpu
