// Blocks of 32 weights of the quantised row types as small integers with a
// scale and an offset: weight i of a block is scale * q[i] + offset, the
// values the tensor library's own widening gives (its products of the scale
// and the stored sub-block factors rounded the same way). Q2_K, Q3_K and
// Q6_K blocks are two sub-blocks of 16 with integer factors of their own:
// weight i of sub-block h is scale * factor[h] * q[i] + offset[h]. Plain
// inline code, read by the portable loops and by the vector bodies alike.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vx_cpu {

// Weights of one block.
constexpr int64_t kQuantBlock = 32;

// Whether a block of the type carries an offset: every type but Q8_0, whose
// values are signed bytes; the others' are unsigned, below 16 or 32 (Q4_0
// and Q5_0 give theirs as stored, 8 or 16 times the scale less).
constexpr bool quant_has_offset(ggml_type type) {
    return type != GGML_TYPE_Q8_0;
}

// Whether a block of the type is two sub-blocks of 16 with integer factors
// and offsets of their own (decode_halves): Q2_K, Q3_K and Q6_K, whose
// values, unsigned, stay below 4, 8 and 64.
constexpr bool quant_halves(ggml_type type) {
    return type == GGML_TYPE_Q2_K || type == GGML_TYPE_Q3_K || type == GGML_TYPE_Q6_K;
}

// The largest value of a block of the type plus one.
constexpr int quant_value_bound(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q2_K:
            return 4;
        case GGML_TYPE_Q3_K:
            return 8;
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q4_K:
            return 16;
        case GGML_TYPE_Q6_K:
            return 64;
        case GGML_TYPE_Q8_0:
            return 128;
        default:
            return 32;
    }
}

// Super-block bytes of the k-quants with sub-blocks of 16.
constexpr int64_t kQ2KBytes = 84;  // 16 factor bytes (low: scale, high: minimum), 64 of 2-bit values, F16 d, dmin
constexpr int64_t kQ3KBytes = 110; // 32 of third bits, 64 of 2-bit values, 12 of 6-bit factors, F16 d
constexpr int64_t kQ6KBytes = 210; // 128 of low nibbles, 64 of 2-bit high parts, 16 int8 factors, F16 d

namespace quant_detail {

inline float half_at(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return ggml_fp16_to_fp32(h);
}

// Sub-block j's 6-bit scale and 6-bit minimum of a 4- or 5-bit k-quant
// super-block (12 bytes for eight sub-blocks).
inline void k_scale_min(int j, const uint8_t* q, uint8_t* d, uint8_t* m) {
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *m = (q[j + 4] >> 4) | ((q[j - 0] >> 6) << 4);
    }
}

// Nibbles of 16 bytes: low halves are values 0-15, high halves 16-31.
inline void nibbles16(const uint8_t* qs, int8_t* q) {
    for (int j = 0; j < 16; ++j) {
        q[j]      = int8_t(qs[j] & 0x0F);
        q[j + 16] = int8_t(qs[j] >> 4);
    }
}

// The same with a fifth bit per value from 32 bits of qh (bit i for value i).
inline void nibbles16_high(const uint8_t* qs, const uint8_t* qh_bytes, int8_t* q) {
    uint32_t qh;
    std::memcpy(&qh, qh_bytes, 4);
    for (int j = 0; j < 16; ++j) {
        q[j]      = int8_t((qs[j] & 0x0F) | (((qh >> j) << 4) & 0x10));
        q[j + 16] = int8_t((qs[j] >> 4) | ((qh >> (j + 12)) & 0x10));
    }
}

// Factor s (0-15) of a Q3_K super-block: 6 bits from twelve bytes, less 32.
inline int k3_factor(int s, const uint8_t* sc) {
    const int low  = s < 8 ? sc[s] & 0x0F : sc[s - 8] >> 4;
    const int high = (sc[8 + s % 4] >> (2 * (s / 4))) & 3;
    return (low | (high << 4)) - 32;
}

} // namespace quant_detail

// Block b of a row of type T: q[32], *scale and *offset (0 where the type
// has none).
template <ggml_type T>
inline void decode_block(const uint8_t* row, int64_t b, int8_t* q, float* scale, float* offset) {
    using namespace quant_detail;
    *offset = 0.0f;
    if constexpr (T == GGML_TYPE_Q8_0) {
        const uint8_t* blk = row + b * 34; // F16 scale, 32 int8 values
        *scale             = half_at(blk);
        std::memcpy(q, blk + 2, 32);
    } else if constexpr (T == GGML_TYPE_Q4_0) {
        const uint8_t* blk = row + b * 18; // F16 scale, 32 nibbles less 8
        *scale             = half_at(blk);
        *offset            = -8.0f * *scale;
        nibbles16(blk + 2, q);
    } else if constexpr (T == GGML_TYPE_Q4_1) {
        const uint8_t* blk = row + b * 20; // F16 scale and offset, 32 nibbles
        *scale             = half_at(blk);
        *offset            = half_at(blk + 2);
        nibbles16(blk + 4, q);
    } else if constexpr (T == GGML_TYPE_Q5_0) {
        const uint8_t* blk = row + b * 22; // F16 scale, 32 fifth bits, 32 nibbles; less 16
        *scale             = half_at(blk);
        *offset            = -16.0f * *scale;
        nibbles16_high(blk + 6, blk + 2, q);
    } else if constexpr (T == GGML_TYPE_Q5_1) {
        const uint8_t* blk = row + b * 24; // F16 scale and offset, 32 fifth bits, 32 nibbles
        *scale             = half_at(blk);
        *offset            = half_at(blk + 2);
        nibbles16_high(blk + 8, blk + 4, q);
    } else {
        static_assert(T == GGML_TYPE_Q4_K || T == GGML_TYPE_Q5_K, "a type of int8_product_type");
        // Super-blocks of 256: F16 scale and minimum, twelve bytes of 6-bit
        // sub-block factors, (Q5_K: 32 bytes of fifth bits,) 128 bytes of
        // nibbles: sub-blocks 2p and 2p + 1 are the low and high halves of
        // bytes [32p, 32p + 32).
        constexpr int64_t bytes = T == GGML_TYPE_Q4_K ? 144 : 176;
        const uint8_t*    sup   = row + (b / 8) * bytes;
        const int         j     = static_cast<int>(b % 8);
        uint8_t           sc = 0, mn = 0;
        k_scale_min(j, sup + 4, &sc, &mn);
        *scale                 = half_at(sup) * sc;
        *offset                = -(half_at(sup + 2) * mn);
        const uint8_t* qs      = sup + (T == GGML_TYPE_Q4_K ? 16 : 48) + (j / 2) * 32;
        const int      shift   = (j & 1) * 4;
        for (int l = 0; l < 32; ++l) {
            int v = (qs[l] >> shift) & 0x0F;
            if constexpr (T == GGML_TYPE_Q5_K) {
                v += ((sup[16 + l] >> j) & 1) << 4;
            }
            q[l] = int8_t(v);
        }
    }
}

// Block b of a row of type T (quant_halves): q[32] (unsigned), *scale, and
// per sub-block of 16 factor[2] and offset[2]. In a super-block of 256,
// block b takes bits 2 (b % 4) of bytes [32 (b / 4), 32 (b / 4) + 32) of
// the 2-bit values (Q6_K: the high parts, over nibbles (b % 4) / 2 of the 32
// bytes at 64 (b / 4) + 32 (b % 2) of the low ones; Q3_K: bit b of the 32
// bytes of third bits, the values' bit 2), and factors 2b and 2b + 1 (b % 8).
template <ggml_type T>
inline void decode_halves(const uint8_t* row, int64_t b, int8_t* q, int16_t* factor, float* scale, float* offset) {
    using namespace quant_detail;
    const int j = static_cast<int>(b % 8);
    if constexpr (T == GGML_TYPE_Q2_K) {
        const uint8_t* sup = row + (b / 8) * kQ2KBytes;
        const uint8_t* qs  = sup + 16 + (j / 4) * 32;
        const float    d = half_at(sup + 80), dmin = half_at(sup + 82);
        *scale             = d;
        for (int h = 0; h < 2; ++h) {
            const uint8_t f = sup[2 * j + h];
            factor[h]       = static_cast<int16_t>(f & 0x0F);
            offset[h]       = -(dmin * float(f >> 4));
        }
        for (int l = 0; l < 32; ++l) {
            q[l] = int8_t((qs[l] >> (2 * (j % 4))) & 3);
        }
    } else if constexpr (T == GGML_TYPE_Q3_K) {
        const uint8_t* sup = row + (b / 8) * kQ3KBytes;
        const uint8_t* qs  = sup + 32 + (j / 4) * 32;
        const float    d   = half_at(sup + 108);
        *scale             = d;
        for (int h = 0; h < 2; ++h) {
            factor[h] = static_cast<int16_t>(k3_factor(2 * j + h, sup + 96));
            offset[h] = -4.0f * (d * float(factor[h]));
        }
        for (int l = 0; l < 32; ++l) {
            q[l] = int8_t(((qs[l] >> (2 * (j % 4))) & 3) | (((sup[l] >> j) & 1) << 2));
        }
    } else {
        static_assert(T == GGML_TYPE_Q6_K, "a type of quant_halves");
        const uint8_t* sup = row + (b / 8) * kQ6KBytes;
        const uint8_t* ql  = sup + (j / 4) * 64 + (j % 2) * 32;
        const uint8_t* qh  = sup + 128 + (j / 4) * 32;
        const float    d   = half_at(sup + 208);
        *scale             = d;
        for (int h = 0; h < 2; ++h) {
            factor[h] = static_cast<int16_t>(static_cast<int8_t>(sup[192 + 2 * j + h]));
            offset[h] = -32.0f * (d * float(factor[h]));
        }
        for (int l = 0; l < 32; ++l) {
            q[l] = int8_t(((ql[l] >> (4 * ((j % 4) / 2))) & 0x0F) | (((qh[l] >> (2 * (j % 4))) & 3) << 4));
        }
    }
}

// Calls f(std::integral_constant<ggml_type, T>) for a type of
// int8_product_type; other types call nothing.
template <typename F>
inline void with_quant_type(ggml_type type, F&& f) {
    switch (type) {
        case GGML_TYPE_Q8_0:
            return f(std::integral_constant<ggml_type, GGML_TYPE_Q8_0>{});
        case GGML_TYPE_Q4_0:
            return f(std::integral_constant<ggml_type, GGML_TYPE_Q4_0>{});
        case GGML_TYPE_Q4_1:
            return f(std::integral_constant<ggml_type, GGML_TYPE_Q4_1>{});
        case GGML_TYPE_Q5_0:
            return f(std::integral_constant<ggml_type, GGML_TYPE_Q5_0>{});
        case GGML_TYPE_Q5_1:
            return f(std::integral_constant<ggml_type, GGML_TYPE_Q5_1>{});
        case GGML_TYPE_Q4_K:
            return f(std::integral_constant<ggml_type, GGML_TYPE_Q4_K>{});
        case GGML_TYPE_Q5_K:
            return f(std::integral_constant<ggml_type, GGML_TYPE_Q5_K>{});
        case GGML_TYPE_Q2_K:
            return f(std::integral_constant<ggml_type, GGML_TYPE_Q2_K>{});
        case GGML_TYPE_Q3_K:
            return f(std::integral_constant<ggml_type, GGML_TYPE_Q3_K>{});
        case GGML_TYPE_Q6_K:
            return f(std::integral_constant<ggml_type, GGML_TYPE_Q6_K>{});
        default:
            return;
    }
}

} // namespace vx_cpu
