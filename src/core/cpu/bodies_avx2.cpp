// AVX2 inner loops of the CPU kernels (with FMA). Results are bit-identical to
// the portable loops: float arithmetic keeps each operation and its order,
// integer products use exact 32-bit sums.

#include "core/cpu/no_contract.h"

#include "core/cpu/kernel_bodies.h"

#if VX_CPU_X86

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

// Everything below is compiled for AVX2; only plain functions and
// internal-linkage helpers live here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "core/cpu/shared_loops.h"
#include "core/cpu/resample_loops.h"

namespace vx_cpu {
namespace avx2 {

namespace {

// Lane masks for masked float loads and stores of the first n of 8 lanes.
inline __m256i tail_mask8(int64_t n) {
    // A lane is selected when n exceeds its index, so n = 3 selects lanes 0 to 2. Clamping to 8
    // comes before the narrowing to 32 bits, which a large n would not survive.
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(n >= 8 ? 8 : n)), index);
}

inline __m256 load_tail(const float* p, int64_t n) {
    // The masked load does not touch memory behind the first n floats and fills those lanes with
    // zero, so a row may end exactly at the end of its buffer.
    return n >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, tail_mask8(n));
}

inline void store_tail(float* p, __m256 v, int64_t n) {
    if (n >= 8) {
        _mm256_storeu_ps(p, v);
    } else {
        // Lanes outside the mask leave the memory behind the row unchanged.
        _mm256_maskstore_ps(p, tail_mask8(n), v);
    }
}

inline __m256 negate_mask(int lanes) {
    // Bit i of lanes selects lane i, and XOR with the sign bit negates exactly, without rounding.
    // For example, 0x88 negates lanes 3 and 7.
    return _mm256_castsi256_ps(_mm256_setr_epi32(
        (lanes & 1) ? int32_t(0x80000000u) : 0, (lanes & 2) ? int32_t(0x80000000u) : 0,
        (lanes & 4) ? int32_t(0x80000000u) : 0, (lanes & 8) ? int32_t(0x80000000u) : 0,
        (lanes & 16) ? int32_t(0x80000000u) : 0, (lanes & 32) ? int32_t(0x80000000u) : 0,
        (lanes & 64) ? int32_t(0x80000000u) : 0, (lanes & 128) ? int32_t(0x80000000u) : 0));
}

// Butterfly with stride 1 on every group of four lanes: outputs a+b+c-d,
// a+b-c+d, a-b+c+d and -a+b+c+d, each a left-to-right sum.
inline __m256 stage1(__m256 v) {
    // Each permute copies one input to all four lanes of its group, and the mask negates it in the
    // one output where it is subtracted. The input 1, 2, 3, 4 gives 2, 4, 6, 8. Adding in the
    // order a, b, c, d keeps the rounding equal to the portable loop.
    const __m256 a = _mm256_xor_ps(_mm256_permute_ps(v, 0x00), negate_mask(0x88));
    const __m256 b = _mm256_xor_ps(_mm256_permute_ps(v, 0x55), negate_mask(0x44));
    const __m256 c = _mm256_xor_ps(_mm256_permute_ps(v, 0xAA), negate_mask(0x22));
    const __m256 d = _mm256_xor_ps(_mm256_permute_ps(v, 0xFF), negate_mask(0x11));
    return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a, b), c), d);
}

// Butterfly with stride 4 on 16 values held as two vectors: a, b are the
// halves of v0 and c, d the halves of v1.
inline void stage4(__m256& v0, __m256& v1) {
    // Selector 0x00 repeats the lower half of a vector and 0x11 the upper half, so one vector
    // addition computes two outputs: the first in the low lanes, the second in the high lanes.
    const __m256 aa = _mm256_permute2f128_ps(v0, v0, 0x00);
    const __m256 bb = _mm256_permute2f128_ps(v0, v0, 0x11);
    const __m256 cc = _mm256_permute2f128_ps(v1, v1, 0x00);
    const __m256 dd = _mm256_permute2f128_ps(v1, v1, 0x11);
    // outputs (0, 1) = (a+b+c-d, a+b-c+d); outputs (2, 3) = (a-b+c+d, -a+b+c+d)
    const __m256 lo = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(aa, bb), _mm256_xor_ps(cc, negate_mask(0xF0))),
                                    _mm256_xor_ps(dd, negate_mask(0x0F)));
    const __m256 hi = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_xor_ps(aa, negate_mask(0xF0)), _mm256_xor_ps(bb, negate_mask(0x0F))), cc),
        dd);
    v0 = lo;
    v1 = hi;
}

// Butterfly with stride s >= 16 over a block held as vectors of 8 values.
inline void stage_wide(__m256* v, int group, int s) {
    // The stride is counted in vectors from here on. For s = 16 it is 2, so in a group of 64 the
    // first butterfly combines vectors 0, 2, 4 and 6.
    const int sv = s / 8;
    for (int span = 0; span < group / 8; span += 4 * sv) {
        for (int t = 0; t < sv; ++t) {
            __m256*      p  = v + span + t;
            const __m256 a  = p[0];
            const __m256 b  = p[sv];
            const __m256 c  = p[2 * sv];
            const __m256 d  = p[3 * sv];
            // Only the first two outputs begin with a + b and can share it. The other two start
            // from a - b and b - a, so that each sum still runs from left to right. All four
            // inputs are read before the first store because the block is updated in place.
            const __m256 ab = _mm256_add_ps(a, b);
            p[0]            = _mm256_sub_ps(_mm256_add_ps(ab, c), d);
            p[sv]           = _mm256_add_ps(_mm256_sub_ps(ab, c), d);
            p[2 * sv]       = _mm256_add_ps(_mm256_add_ps(_mm256_sub_ps(a, b), c), d);
            p[3 * sv]       = _mm256_add_ps(_mm256_add_ps(_mm256_sub_ps(b, a), c), d);
        }
    }
}

// Rotated values of one block of `group` >= 16 values into v.
inline void rotate_wide(const float* x, int group, __m256* v) {
    // Each butterfly stage doubles the length of a vector, and a group of 4^m values passes m
    // stages, so scaling by 1 / sqrt(group) preserves the length. A group of 16 has two stages and
    // the factor 1/4. The group must therefore be a power of four.
    const __m256 norm = _mm256_set1_ps(1.0f / __builtin_sqrtf(static_cast<float>(group)));
    // Vectors are taken in pairs because the stride-4 butterfly needs 16 values; this is why
    // groups below 16 go through rotate_narrow.
    for (int i = 0; i < group / 8; i += 2) {
        __m256 v0 = stage1(_mm256_mul_ps(_mm256_loadu_ps(x + 8 * i), norm));
        __m256 v1 = stage1(_mm256_mul_ps(_mm256_loadu_ps(x + 8 * i + 8), norm));
        stage4(v0, v1);
        v[i]     = v0;
        v[i + 1] = v1;
    }
    for (int s = 16; s < group; s *= 4) {
        stage_wide(v, group, s);
    }
}

// Rotated values of 8 values of a row with group 0, 1 or 4 (lanes past n read as 0).
inline __m256 rotate_narrow(const float* x, int group, int64_t n) {
    __m256 v = load_tail(x, n);
    if (group == 4) {
        // One stage with the factor 1/2 completes a group of four; groups 0 and 1 return the
        // values unrotated.
        v = stage1(_mm256_mul_ps(v, _mm256_set1_ps(0.5f)));
    }
    return v;
}

inline __m256 abs_ps(__m256 v) {
    return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}

inline float hmax(__m256 v) {
    // The vector is folded in half three times, from 8 lanes to 4, 2 and 1.
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m        = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m        = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

inline int32_t hsum(__m256i v) {
    // The lane additions wrap modulo 2^32, which matches the unsigned sums the callers continue
    // with.
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s         = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s         = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// Clamps to [-127, 127] (NaN gives -127), rounds half to even and stores n <= 8 bytes.
inline void store_quantized(int8_t* q, __m256 p, int64_t n) {
    p                = _mm256_max_ps(p, _mm256_set1_ps(-127.0f)); // NaN in p gives the second operand
    p                = _mm256_min_ps(p, _mm256_set1_ps(127.0f));
    // Rounding to even is requested explicitly: 2.5 becomes 2 and 3.5 becomes 4. The saturating
    // packs below change nothing, as the values are already within 127 either way.
    const __m256i i  = _mm256_cvtps_epi32(_mm256_round_ps(p, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    const __m128i w  = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    const __m128i b  = _mm_packs_epi16(w, w);
    alignas(16) int8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), b);
    // The bytes pass through a local array so that no more than n of them reach q, which may end
    // there. Callers may pass n above 8.
    for (int64_t j = 0; j < n && j < 8; ++j) {
        q[j] = bytes[j];
    }
}

// Integer products widen both operands to 16 bits, which is exact for every
// byte value (-128 included).
template <int MR, int NR>
void i8_tile(const int8_t* q, const int8_t* w, int64_t k, int32_t* dots) {
    __m256i acc[MR][NR];
    for (int r = 0; r < MR; ++r) {
        for (int c = 0; c < NR; ++c) {
            acc[r][c] = _mm256_setzero_si256();
        }
    }
    int64_t i = 0;
    for (; i + 16 <= k; i += 16) {
        __m256i wv[NR];
        for (int c = 0; c < NR; ++c) {
            wv[c] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + c * k + i)));
        }
        for (int r = 0; r < MR; ++r) {
            const __m256i qv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + r * k + i)));
            for (int c = 0; c < NR; ++c) {
                // Each madd adds two neighbouring products, at most 2 * 128 * 128 = 32768 in size,
                // which needs the 32-bit lanes it writes to.
                acc[r][c] = _mm256_add_epi32(acc[r][c], _mm256_madd_epi16(qv, wv[c]));
            }
        }
    }
    for (int r = 0; r < MR; ++r) {
        for (int c = 0; c < NR; ++c) {
            uint32_t sum = static_cast<uint32_t>(hsum(acc[r][c]));
            // The elements left over after the last full 16 are added one by one. Unsigned
            // arithmetic keeps a wrap-around defined where signed overflow would not be.
            for (int64_t j = i; j < k; ++j) {
                sum += static_cast<uint32_t>(int32_t(q[r * k + j]) * int32_t(w[c * k + j]));
            }
            // Rows of dots are four entries apart even when the tile has fewer channels, so a
            // caller's buffer must use that stride.
            dots[r * 4 + c] = static_cast<int32_t>(sum);
        }
    }
}

// 4-bit products: nibbles n ^ 8 = w + 8 (unsigned, at most 15) times signed
// activations; pairs of products fit 16 bits, so two maddubs results are added
// before widening. Corrected by 8 * sum(q) afterwards.
template <int MR, int NR>
void w4_tile(const int8_t* even, const int8_t* odd, int64_t ld, const uint8_t* w, int64_t kb, const int32_t* row_sum,
             int32_t* dots) {
    __m256i acc[MR][NR];
    for (int r = 0; r < MR; ++r) {
        for (int c = 0; c < NR; ++c) {
            acc[r][c] = _mm256_setzero_si256();
        }
    }
    const __m256i flip = _mm256_set1_epi8(int8_t(0x88));
    const __m256i low  = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    int64_t       i    = 0;
    for (; i + 32 <= kb; i += 32) {
        __m256i lo[NR];
        __m256i hi[NR];
        for (int c = 0; c < NR; ++c) {
            // Flipping the top bit of both nibbles adds 8 to each signed value: -3 is stored as
            // 0xD and becomes 5.
            const __m256i x =
                _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c * kb + i)), flip);
            lo[c] = _mm256_and_si256(x, low);
            // The shift works on 16-bit units and drags in bits of the neighbouring byte, which
            // the mask removes.
            hi[c] = _mm256_and_si256(_mm256_srli_epi16(x, 4), low);
        }
        for (int r = 0; r < MR; ++r) {
            const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even + r * ld + i));
            const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd + r * ld + i));
            for (int c = 0; c < NR; ++c) {
                // The unsigned nibbles must be the first operand of maddubs and the signed
                // activations the second. A 16-bit lane collects four products of at most 15 *
                // 128, so 7680 in size, and cannot saturate.
                const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(lo[c], e), _mm256_maddubs_epi16(hi[c], o));
                acc[r][c]       = _mm256_add_epi32(acc[r][c], _mm256_madd_epi16(p, ones));
            }
        }
    }
    for (int r = 0; r < MR; ++r) {
        for (int c = 0; c < NR; ++c) {
            // Removing the offset takes the row's activation sum: for w = -3 and q = 10 the
            // shifted product is 50, and 50 - 8 * 10 = -30. The sum must cover the even and odd
            // activations of all kb bytes, since the tail loop below uses shifted nibbles as well.
            uint32_t sum = static_cast<uint32_t>(hsum(acc[r][c])) - 8u * static_cast<uint32_t>(row_sum[r]);
            for (int64_t j = i; j < kb; ++j) {
                const uint32_t byte = w[c * kb + j] ^ 0x88u;
                sum += static_cast<uint32_t>(int32_t(byte & 0x0F) * int32_t(even[r * ld + j]));
                sum += static_cast<uint32_t>(int32_t(byte >> 4) * int32_t(odd[r * ld + j]));
            }
            dots[r * 4 + c] = static_cast<int32_t>(sum);
        }
    }
}

using I8TileFn = void (*)(const int8_t*, const int8_t*, int64_t, int32_t*);
using W4TileFn = void (*)(const int8_t*, const int8_t*, int64_t, const uint8_t*, int64_t, const int32_t*, int32_t*);

// Tile sizes are template arguments, so each size has its own function with fixed loop bounds; the
// index is the channel count minus one.
template <int MR>
constexpr I8TileFn i8_tiles_row[4] = {i8_tile<MR, 1>, i8_tile<MR, 2>, i8_tile<MR, 3>, i8_tile<MR, 4>};
template <int MR>
constexpr W4TileFn w4_tiles_row[4] = {w4_tile<MR, 1>, w4_tile<MR, 2>, w4_tile<MR, 3>, w4_tile<MR, 4>};

// Tiles of at most 2 rows by 4 channels keep the accumulators in registers.
const I8TileFn* const i8_tiles[2] = {i8_tiles_row<1>, i8_tiles_row<2>};
// The first index is the row count minus one, the second the channel count minus one.
const W4TileFn* const w4_tiles[2] = {w4_tiles_row<1>, w4_tiles_row<2>};

template <int NCH>
void codebook_tile(const float* qt, const float* const* coef, int64_t k, float* acc_out) {
    __m256 acc[NCH][4];
    for (int c = 0; c < NCH; ++c) {
        for (int j = 0; j < 4; ++j) {
            acc[c][j] = _mm256_setzero_ps();
        }
    }
    for (int64_t i = 0; i < k; ++i) {
        __m256 q[4];
        for (int j = 0; j < 4; ++j) {
            // Every position i contributes 32 floats held in four vectors, and positions are
            // kCodebookRows floats apart.
            q[j] = _mm256_loadu_ps(qt + i * kCodebookRows + 8 * j);
        }
        for (int c = 0; c < NCH; ++c) {
            const __m256 cf = _mm256_set1_ps(coef[c][i]);
            for (int j = 0; j < 4; ++j) {
                // The fused operation rounds once. Splitting it into a product and a sum, or
                // visiting i in another order, would change the low bits of the result.
                acc[c][j] = _mm256_fmadd_ps(cf, q[j], acc[c][j]);
            }
        }
    }
    for (int c = 0; c < NCH; ++c) {
        for (int j = 0; j < 4; ++j) {
            _mm256_storeu_ps(acc_out + c * kCodebookRows + 8 * j, acc[c][j]);
        }
    }
}

// The 8-lane vector of the float row loops.
struct Vec {
    using reg                = __m256;
    static constexpr int width = 8;
    static reg  load(const float* p, int64_t n) { return load_tail(p, n); }
    static void store(float* p, reg v, int64_t n) { store_tail(p, v, n); }
    static reg  set1(float v) { return _mm256_set1_ps(v); }
    static reg  add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static reg  mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    static reg  fma(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
    // Lanes become 0, 0, 2, 2 and so on here, and 1, 1, 3, 3 in dup_odd, which gives both members
    // of a pair the same factor.
    static reg  dup_even(reg v) { return _mm256_moveldup_ps(v); }
    static reg  dup_odd(reg v) { return _mm256_movehdup_ps(v); }
};

} // namespace

// Quantizes a row in two passes: the first finds the largest rotated magnitude, the second rotates
// again and stores the codes, so that only one block is held at a time. The returned scale turns a
// code back into a value: a maximum of 2.54 gives the scale 0.02, and 1.0 is stored as 50.
float quantize_row(const float* x, int64_t k, int group, int8_t* q) {
    __m256 amax = _mm256_setzero_ps();
    __m256 block[kMaxGroup / 8];
    if (group >= 16) {
        // Whole groups are read, so k must be a multiple of group here, and group must not exceed
        // kMaxGroup, the size of block.
        for (int64_t start = 0; start < k; start += group) {
            rotate_wide(x + start, group, block);
            for (int i = 0; i < group / 8; ++i) {
                amax = _mm256_max_ps(abs_ps(block[i]), amax); // NaN values are passed over
            }
        }
    } else {
        for (int64_t i = 0; i < k; i += 8) {
            amax = _mm256_max_ps(abs_ps(rotate_narrow(x + i, group, k - i)), amax);
        }
    }
    const float scale = hmax(amax) / 127.0f;
    // A row of zeros would divide by zero below. A row holding nothing but NaN also ends here,
    // because the maximum stays at its initial zero.
    if (scale == 0.0f) {
        for (int64_t i = 0; i < k; ++i) {
            q[i] = 0;
        }
        return scale;
    }
    // The portable loop's rounding depends on this reciprocal too; dividing each value by scale
    // could round to a different code.
    const __m256 inv = _mm256_set1_ps(1.0f / scale);
    if (group >= 16) {
        for (int64_t start = 0; start < k; start += group) {
            rotate_wide(x + start, group, block);
            for (int i = 0; i < group / 8; ++i) {
                store_quantized(q + start + 8 * i, _mm256_mul_ps(inv, block[i]), 8);
            }
        }
    } else {
        for (int64_t i = 0; i < k; i += 8) {
            store_quantized(q + i, _mm256_mul_ps(inv, rotate_narrow(x + i, group, k - i)), k - i);
        }
    }
    return scale;
}

void i8_dots(const I8Block& b) {
    for_each_tile<2>(b.rows, b.channels, b.channels, b.dots, [&](int64_t r, int64_t o, int mr, int nr, int32_t* dots) {
        // Row r of the activations and channel o of the weights each start k bytes after the one
        // before.
        i8_tiles[mr - 1][nr - 1](b.q + r * b.k, b.w + o * b.k, b.k, dots);
    });
}

void w4_dots(const W4Block& b) {
    for_each_tile<2>(b.rows, b.channels, b.channels, b.dots, [&](int64_t r, int64_t o, int mr, int nr, int32_t* dots) {
        // The row sums advance with the tile, because the tile function indexes them from its own
        // first row.
        w4_tiles[mr - 1][nr - 1](b.even + r * b.ld, b.odd + r * b.ld, b.ld, b.w + o * b.kb, b.kb, b.row_sum + r, dots);
    });
}

void codebook_dot(const float* qt, const float* const* coef, int channels, int64_t k, float* acc) {
    // Channels go in pairs, with a single one at the end for an odd count: 5 run as 2, 2, 1. A
    // pair needs 8 accumulators, 4 inputs and a coefficient, 13 of the 16 vector registers.
    for (int c = 0; c < channels; c += 2) {
        if (channels - c >= 2) {
            codebook_tile<2>(qt, coef + c, k, acc + c * kCodebookRows);
        } else {
            codebook_tile<1>(qt, coef + c, k, acc + c * kCodebookRows);
        }
    }
}

void codebook_coefficients(const uint8_t* w, int64_t kb, const float* base, const float* codebook, float* coef) {
    const __m256  lower  = _mm256_loadu_ps(codebook);
    const __m256  upper  = _mm256_loadu_ps(codebook + 8);
    const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
    const __m256i low    = _mm256_set1_epi32(0x0F);
    const __m256i seven  = _mm256_set1_epi32(7);
    // Eight bytes hold 16 nibbles that share one base value, so only whole groups of eight bytes
    // are processed.
    for (int64_t j = 0; j < kb / 8; ++j) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * j));
        // Every byte is doubled so that its copies can be shifted by 0 and 4: the low nibble comes
        // first, then the high one. The byte 0xA3 yields indices 3 and 10.
        const __m128i twice = _mm_unpacklo_epi8(bytes, bytes);
        const __m256  b     = _mm256_set1_ps(base[j]);
        for (int h = 0; h < 2; ++h) {
            const __m256i wide  = _mm256_cvtepu8_epi32(h == 0 ? twice : _mm_srli_si128(twice, 8));
            // The permutes look only at the low three bits of an index, so 10 selects entry 2 in
            // both halves, and the comparison with 7 then takes the one from the upper half,
            // codebook entry 10.
            const __m256i index = _mm256_and_si256(_mm256_srlv_epi32(wide, shifts), low);
            // Entries 0-7 from the lower half of the codebook, 8-15 from the upper.
            const __m256 pick = _mm256_blendv_ps(_mm256_permutevar8x32_ps(lower, index),
                                                 _mm256_permutevar8x32_ps(upper, index),
                                                 _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, seven)));
            _mm256_storeu_ps(coef + 16 * j + 8 * h, _mm256_mul_ps(b, pick));
        }
    }
}

void rope_interleaved(const float* x, const float* a, const float* b, float* out, int64_t pairs) {
    // The row loops are templates shared between instruction sets; Vec supplies the 8-lane
    // operations and the handling of short tails.
    rope_interleaved_rows<Vec>(x, a, b, out, pairs);
}

void rope_half(const float* u, const float* v, const float* c, const float* s, const float* ns, float* lo, float* hi,
               int64_t n) {
    rope_half_rows<Vec>(u, v, c, s, ns, lo, hi, n);
}

void norm_scale(const float* x, float inv, const float* w, float* y, int64_t n) {
    norm_scale_rows<Vec>(x, inv, w, y, n);
}

void modulate_row(const float* x, const float* s, bool s_broadcast, const float* sh, bool sh_broadcast, float* y,
                  int64_t n) {
    modulate_rows<Vec>(x, s, s_broadcast, sh, sh_broadcast, y, n);
}

void sine_row(const float* x, float* out, int64_t n) {
    // This loop takes no vector type. Its header is included inside the target region, so it is
    // compiled with AVX2 and FMA enabled.
    sine_loop(x, out, n);
}

void fir_row(const float* const* src, const float* w, int64_t taps, float* dst, int64_t n) {
    fir_loop(src, w, taps, dst, n);
}

} // namespace avx2
} // namespace vx_cpu

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif // VX_CPU_X86
