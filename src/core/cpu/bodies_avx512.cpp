// AVX-512 inner loops of the CPU kernels (F, BW, VL, DQ and VNNI). Results are
// bit-identical to the portable loops: float arithmetic keeps each operation
// and its order, integer products use exact 32-bit sums.

#include "core/cpu/no_contract.h"

#include "core/cpu/kernel_bodies.h"

#if VX_CPU_X86

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

// Everything below is compiled for AVX-512; only plain functions and
// internal-linkage helpers live here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,bmi2"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,bmi2")
// GCC 12 warns falsely about the undefined vectors inside its own AVX-512 headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/cpu/shared_loops.h"
#include "core/cpu/resample_loops.h"

namespace vx_cpu {
namespace avx512 {

namespace {

// Mask with the low n bits set, for n from 0 up: n = 5 gives 0x1F. Counts of 16 or more take the
// full mask through a branch of their own, since a shift of a 32-bit value by 32 or more is
// undefined and callers pass the whole remaining length.
inline __mmask16 tail_mask16(int64_t n) {
    return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1u);
}

// Loads and stores of the first n of 16 floats; whole vectors go without a
// mask (masked stores are slow on some processors).
inline __m512 load16(const float* p, int64_t n) {
    // The lanes past n come back as 0 and their memory is not touched, so a row may end anywhere.
    return n >= 16 ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(tail_mask16(n), p);
}

inline void store16(float* p, __m512 v, int64_t n) {
    if (n >= 16) {
        _mm512_storeu_ps(p, v);
    } else {
        _mm512_mask_storeu_ps(p, tail_mask16(n), v);
    }
}

// The 64-lane form of tail_mask16. The branch for n >= 64 is needed because the bit-zeroing
// instruction looks only at the low 8 bits of its count: a remaining length of 256 would otherwise
// give an empty mask.
inline __mmask64 tail_mask64(int64_t n) {
    return n >= 64 ? ~__mmask64(0) : static_cast<__mmask64>(_bzhi_u64(~0ull, static_cast<unsigned>(n)));
}

// Sign-bit masks choosing which term of the 4-point butterfly is negated in
// each output: output 0 = a+b+c-d, 1 = a+b-c+d, 2 = a-b+c+d, 3 = -a+b+c+d.
inline __m512 negate_lanes(__m512 v, int lane_in_four) {
    const __m512i bits = _mm512_set1_epi32(int32_t(0x80000000u));
    // Picks the same lane in every group of four: lane_in_four = 3 gives 0x8888, which is lanes 3,
    // 7, 11 and 15. Flipping the sign bit before an addition gives the same result as a
    // subtraction, so one add can serve all four outputs.
    const __mmask16 m  = __mmask16(0x1111u << lane_in_four);
    return _mm512_castsi512_ps(_mm512_mask_xor_epi32(_mm512_castps_si512(v), m, _mm512_castps_si512(v), bits));
}

inline __m512 negate_chunk(__m512 v, int chunk) {
    const __m512i bits = _mm512_set1_epi32(int32_t(0x80000000u));
    // Picks one 128-bit chunk of four lanes: chunk = 2 gives 0x0F00, lanes 8 to 11.
    const __mmask16 m  = __mmask16(0x000Fu << (4 * chunk));
    return _mm512_castsi512_ps(_mm512_mask_xor_epi32(_mm512_castps_si512(v), m, _mm512_castps_si512(v), bits));
}

// Butterfly with stride 1 on every group of four lanes.
inline __m512 stage1(__m512 v) {
    // Each permute copies one input of a group to all four of its lanes, and the sign flip falls
    // in the output where that input is subtracted. Inputs (1, 2, 3, 4) give (1+2+3-4, 1+2-3+4,
    // 1-2+3+4, -1+2+3+4) = (2, 4, 6, 8).
    const __m512 a = negate_lanes(_mm512_permute_ps(v, 0x00), 3);
    const __m512 b = negate_lanes(_mm512_permute_ps(v, 0x55), 2);
    const __m512 c = negate_lanes(_mm512_permute_ps(v, 0xAA), 1);
    const __m512 d = negate_lanes(_mm512_permute_ps(v, 0xFF), 0);
    // The terms are added strictly from left to right. Pairing them as (a+b)+(c+d) would round
    // differently and change the bits.
    return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a, b), c), d);
}

// Butterfly with stride 4 on the four 128-bit chunks of the vector.
inline __m512 stage4(__m512 v) {
    // Same scheme as stage1, but whole chunks are copied, so lane i of the four chunks forms one
    // butterfly of values i, i+4, i+8 and i+12.
    const __m512 a = negate_chunk(_mm512_shuffle_f32x4(v, v, 0x00), 3);
    const __m512 b = negate_chunk(_mm512_shuffle_f32x4(v, v, 0x55), 2);
    const __m512 c = negate_chunk(_mm512_shuffle_f32x4(v, v, 0xAA), 1);
    const __m512 d = negate_chunk(_mm512_shuffle_f32x4(v, v, 0xFF), 0);
    return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a, b), c), d);
}

// Butterfly with stride s >= 16 over a block held as vectors of 16 values.
inline void stage_wide(__m512* v, int group, int s) {
    // Distance between butterfly inputs, counted in vectors. With group 256 and s = 64 it is 4: t
    // runs over 4 starting vectors, and one span of 16 vectors covers the block.
    const int sv = s / 16;
    for (int span = 0; span < group / 16; span += 4 * sv) {
        for (int t = 0; t < sv; ++t) {
            __m512* p       = v + span + t;
            // All four inputs are read before any output is written, because the stage works in
            // place.
            const __m512 a  = p[0];
            const __m512 b  = p[sv];
            const __m512 c  = p[2 * sv];
            const __m512 d  = p[3 * sv];
            const __m512 ab = _mm512_add_ps(a, b);
            p[0]            = _mm512_sub_ps(_mm512_add_ps(ab, c), d);
            p[sv]           = _mm512_add_ps(_mm512_sub_ps(ab, c), d);
            p[2 * sv]       = _mm512_add_ps(_mm512_add_ps(_mm512_sub_ps(a, b), c), d);
            // Computed as (b - a) + c + d, which rounds like (-a + b) + c + d in the narrow
            // stages, so every stride follows the same order of additions.
            p[3 * sv]       = _mm512_add_ps(_mm512_add_ps(_mm512_sub_ps(b, a), c), d);
        }
    }
}

// Rotated values of one block of `group` >= 16 values into v.
inline void rotate_wide(const float* x, int group, __m512* v) {
    // The scaling is applied to the inputs, ahead of the butterflies, and must stay there to keep
    // the rounding. For group 64 it is 1/8.
    const __m512 norm = _mm512_set1_ps(1.0f / __builtin_sqrtf(static_cast<float>(group)));
    for (int i = 0; i < group / 16; ++i) {
        v[i] = stage4(stage1(_mm512_mul_ps(_mm512_loadu_ps(x + 16 * i), norm)));
    }
    // Strides 1 and 4 are done above, inside each vector, so the rest start at 16 and grow by
    // four. Group 16 needs no pass here, 64 needs one and 256 needs two; group must be a power of
    // four for the last stride to be group / 4.
    for (int s = 16; s < group; s *= 4) {
        stage_wide(v, group, s);
    }
}

// Rotated values of 16 values of a row with group 0, 1 or 4 (masked lanes read as 0).
inline __m512 rotate_narrow(const float* x, int group, __mmask16 m) {
    __m512 v = m == 0xFFFF ? _mm512_loadu_ps(x) : _mm512_maskz_loadu_ps(m, x);
    if (group == 4) {
        // 0.5 is 1/sqrt(4), the same scaling rotate_wide works out for larger groups. Groups 0 and
        // 1 return the values unchanged.
        v = stage1(_mm512_mul_ps(v, _mm512_set1_ps(0.5f)));
    }
    return v;
}

inline __m512 abs_ps(__m512 v) {
    // Clears the sign bit only, so a NaN stays a NaN and the caller's max can pass over it.
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF)));
}

// Rounds half to even after clamping to [-127, 127] (NaN gives -127) and
// stores the 16 bytes under the mask.
inline void store_quantized(int8_t* q, __m512 p, __mmask16 m) {
    p               = _mm512_max_ps(p, _mm512_set1_ps(-127.0f)); // NaN in p gives the second operand
    p               = _mm512_min_ps(p, _mm512_set1_ps(127.0f));
    // The rounding mode is given in the instruction, so the result does not depend on the thread's
    // current rounding mode.
    const __m512i i = _mm512_cvt_roundps_epi32(p, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // This conversion keeps just the low byte of each lane, which is exact because the clamp has
    // already brought the values into [-127, 127].
    const __m128i bytes = _mm512_cvtepi32_epi8(i);
    if (m == 0xFFFF) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), bytes);
    } else {
        _mm_mask_storeu_epi8(q, m, bytes);
    }
}

// Dot products of MR activation rows with NR weight rows in one pass over k, so each loaded weight
// vector serves all MR rows. The results go to dots with a fixed row stride of 4, even when NR is
// smaller.
template <int MR, int NR>
void i8_tile(const int8_t* q, const int8_t* w, int64_t k, const int32_t* row_sum, int32_t* dots) {
    __m512i acc[MR][NR];
    for (int r = 0; r < MR; ++r) {
        for (int c = 0; c < NR; ++c) {
            acc[r][c] = _mm512_setzero_si512();
        }
    }
    // Weights become unsigned (w + 128); the sum is corrected by 128 * sum(q) afterwards.
    const __m512i flip = _mm512_set1_epi8(int8_t(0x80));
    int64_t       i    = 0;
    for (; i + 64 <= k; i += 64) {
        __m512i wv[NR];
        for (int c = 0; c < NR; ++c) {
            wv[c] = _mm512_xor_si512(_mm512_loadu_si512(w + c * k + i), flip);
        }
        for (int r = 0; r < MR; ++r) {
            const __m512i qv = _mm512_loadu_si512(q + r * k + i);
            for (int c = 0; c < NR; ++c) {
                // The instruction multiplies unsigned by signed bytes, hence the flipped weights
                // as second argument and q as third. It adds four products to each 32-bit lane
                // without saturating, so the sums stay exact modulo 2^32.
                acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], wv[c], qv);
            }
        }
    }
    // Handles the last k % 64 bytes: k = 70 leaves 6. The masked loads keep the reads inside the
    // row, which matters because the next row or the end of the buffer follows directly.
    if (i < k) {
        const __mmask64 m = tail_mask64(k - i);
        __m512i         wv[NR];
        for (int c = 0; c < NR; ++c) {
            wv[c] = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, w + c * k + i), flip);
        }
        for (int r = 0; r < MR; ++r) {
            const __m512i qv = _mm512_maskz_loadu_epi8(m, q + r * k + i); // zero lanes cancel the flipped weights
            for (int c = 0; c < NR; ++c) {
                acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], wv[c], qv);
            }
        }
    }
    for (int r = 0; r < MR; ++r) {
        for (int c = 0; c < NR; ++c) {
            const uint32_t sum = static_cast<uint32_t>(_mm512_reduce_add_epi32(acc[r][c]));
            // Takes out the 128 added to each weight. For w = -3 and q = 5 the lane holds 125 * 5
            // = 625, and 625 - 128 * 5 = -15. Unsigned arithmetic makes any overflow wrap instead
            // of being undefined.
            dots[r * 4 + c]    = static_cast<int32_t>(sum - 128u * static_cast<uint32_t>(row_sum[r]));
        }
    }
}

// Like i8_tile, but each weight byte packs two 4-bit weights: the low nibble goes with even[i],
// the high nibble with odd[i]. Activation rows are ld bytes apart and weight rows kb bytes apart.
template <int MR, int NR>
void w4_tile(const int8_t* even, const int8_t* odd, int64_t ld, const uint8_t* w, int64_t kb, const int32_t* row_sum,
             int32_t* dots) {
    __m512i acc[MR][NR];
    for (int r = 0; r < MR; ++r) {
        for (int c = 0; c < NR; ++c) {
            acc[r][c] = _mm512_setzero_si512();
        }
    }
    // Each nibble n becomes n ^ 8 = w + 8 (unsigned); corrected by 8 * sum(q) afterwards.
    const __m512i flip = _mm512_set1_epi8(int8_t(0x88));
    const __m512i low  = _mm512_set1_epi8(0x0F);
    for (int64_t i = 0; i < kb; i += 64) {
        const __mmask64 m = tail_mask64(kb - i); // activations are zero-padded beyond kb
        __m512i         lo[NR];
        __m512i         hi[NR];
        for (int c = 0; c < NR; ++c) {
            const __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, w + c * kb + i), flip);
            lo[c]           = _mm512_and_si512(x, low);
            // The shift works on 16-bit units and drags bits of the upper byte into the lower one;
            // the mask with 0x0F removes them.
            hi[c]           = _mm512_and_si512(_mm512_srli_epi16(x, 4), low);
        }
        for (int r = 0; r < MR; ++r) {
            // Full 64-byte loads even in the last step, so each activation row must be readable up
            // to kb rounded up to 64: kb = 70 reads bytes 64 to 127. The bytes past kb must be
            // zero, because the masked weights there hold 8 after the flip, not 0.
            const __m512i e = _mm512_loadu_si512(even + r * ld + i);
            const __m512i o = _mm512_loadu_si512(odd + r * ld + i);
            for (int c = 0; c < NR; ++c) {
                acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], lo[c], e);
                acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], hi[c], o);
            }
        }
    }
    for (int r = 0; r < MR; ++r) {
        for (int c = 0; c < NR; ++c) {
            const uint32_t sum = static_cast<uint32_t>(_mm512_reduce_add_epi32(acc[r][c]));
            // row_sum[r] must cover the even and the odd activations of the row together. Weight
            // byte 0xD2 (2 and -3) with even 5 and odd 4 accumulates 10 * 5 + 5 * 4 = 70, and 70 -
            // 8 * 9 = -2, which is 2 * 5 - 3 * 4.
            dots[r * 4 + c]    = static_cast<int32_t>(sum - 8u * static_cast<uint32_t>(row_sum[r]));
        }
    }
}

using I8TileFn = void (*)(const int8_t*, const int8_t*, int64_t, const int32_t*, int32_t*);
using W4TileFn = void (*)(const int8_t*, const int8_t*, int64_t, const uint8_t*, int64_t, const int32_t*, int32_t*);

// Tile functions for one row count, indexed by channel count minus one.
template <int MR>
constexpr I8TileFn i8_tiles_row[4] = {i8_tile<MR, 1>, i8_tile<MR, 2>, i8_tile<MR, 3>, i8_tile<MR, 4>};
template <int MR>
constexpr W4TileFn w4_tiles_row[4] = {w4_tile<MR, 1>, w4_tile<MR, 2>, w4_tile<MR, 3>, w4_tile<MR, 4>};

// Turns tile sizes known at run time into template instances: entry [mr - 1][nr - 1] handles mr
// rows and nr channels, each from 1 to 4. A new tile size needs both tables extended, and the
// stride of 4 in the tiles as well.
const I8TileFn* const i8_tiles[4] = {i8_tiles_row<1>, i8_tiles_row<2>, i8_tiles_row<3>, i8_tiles_row<4>};
const W4TileFn* const w4_tiles[4] = {w4_tiles_row<1>, w4_tiles_row<2>, w4_tiles_row<3>, w4_tiles_row<4>};

int32_t byte_sum(const int8_t* q, int64_t k) {
    const __m512i ones = _mm512_set1_epi8(1);
    __m512i       acc  = _mm512_setzero_si512();
    for (int64_t i = 0; i < k; i += 64) {
        // Multiplying by unsigned ones turns the dot-product instruction into a sum of signed
        // bytes. The masked load supplies zeros past k, so the tail adds nothing.
        acc = _mm512_dpbusd_epi32(acc, ones, _mm512_maskz_loadu_epi8(tail_mask64(k - i), q + i));
    }
    return _mm512_reduce_add_epi32(acc);
}

// Each lane follows one row of qt, so 32 rows fit in two vectors and no sum across lanes is
// needed. The code relies on kCodebookRows being 32: it loads and stores at offsets 0 and 16.
template <int NCH>
void codebook_tile(const float* qt, const float* const* coef, int64_t k, float* acc_out) {
    __m512 acc[NCH][2];
    for (int c = 0; c < NCH; ++c) {
        acc[c][0] = _mm512_setzero_ps();
        acc[c][1] = _mm512_setzero_ps();
    }
    for (int64_t i = 0; i < k; ++i) {
        const __m512 q0 = _mm512_loadu_ps(qt + i * kCodebookRows);
        const __m512 q1 = _mm512_loadu_ps(qt + i * kCodebookRows + 16);
        for (int c = 0; c < NCH; ++c) {
            const __m512 cf = _mm512_set1_ps(coef[c][i]);
            // One fused step per element, in rising i. Unrolling into several partial sums would
            // change the order of additions and with it the float result.
            acc[c][0]       = _mm512_fmadd_ps(cf, q0, acc[c][0]);
            acc[c][1]       = _mm512_fmadd_ps(cf, q1, acc[c][1]);
        }
    }
    for (int c = 0; c < NCH; ++c) {
        _mm512_storeu_ps(acc_out + c * kCodebookRows, acc[c][0]);
        _mm512_storeu_ps(acc_out + c * kCodebookRows + 16, acc[c][1]);
    }
}

// The 16-lane vector of the float row loops.
struct Vec {
    using reg                = __m512;
    static constexpr int width = 16;
    // A short load fills the unused lanes with 0, and the matching store leaves the memory past n
    // alone, so row loops can treat the tail like a full step.
    static reg  load(const float* p, int64_t n) { return load16(p, n); }
    static void store(float* p, reg v, int64_t n) { store16(p, v, n); }
    static reg  set1(float v) { return _mm512_set1_ps(v); }
    static reg  add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static reg  mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
    // a * b + c with a single rounding; replacing it by mul and add would give other bits.
    static reg  fma(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
    // Repeats the even lanes, (x0, x0, x2, x2, ...), and dup_odd repeats the odd ones, (x1, x1,
    // x3, x3, ...), so both lanes of a pair can use the same member.
    static reg  dup_even(reg v) { return _mm512_moveldup_ps(v); }
    static reg  dup_odd(reg v) { return _mm512_movehdup_ps(v); }
};

} // namespace

// Works in two passes: the first rotates the row to find its largest magnitude, the second rotates
// it again and stores the bytes. This needs no buffer for the row, but both passes must use the
// same rotation, or values could exceed the scale. The returned scale turns a byte back into an
// approximate rotated value.
float quantize_row(const float* x, int64_t k, int group, int8_t* q) {
    __m512 amax = _mm512_setzero_ps();
    // Room for one block, so group must not exceed kMaxGroup. For groups of 16 and more, k must be
    // a multiple of group, since whole blocks are read and written.
    __m512 block[kMaxGroup / 16];
    if (group >= 16) {
        for (int64_t start = 0; start < k; start += group) {
            rotate_wide(x + start, group, block);
            for (int i = 0; i < group / 16; ++i) {
                amax = _mm512_max_ps(abs_ps(block[i]), amax); // NaN values are passed over
            }
        }
    } else {
        for (int64_t i = 0; i < k; i += 16) {
            amax = _mm512_max_ps(abs_ps(rotate_narrow(x + i, group, tail_mask16(k - i))), amax);
        }
    }
    // The largest magnitude maps to 127. A maximum of 2.54 gives scale 0.02, and a value of 1.0 is
    // then stored as 50.
    const float scale = _mm512_reduce_max_ps(amax) / 127.0f;
    // Reached when no value has a magnitude above zero, or when the division by 127 underflows.
    // The bytes are cleared and 0 is returned before an inverse is taken.
    if (scale == 0.0f) {
        for (int64_t i = 0; i < k; i += 64) {
            _mm512_mask_storeu_epi8(q + i, tail_mask64(k - i), _mm512_setzero_si512());
        }
        return scale;
    }
    const __m512 inv = _mm512_set1_ps(1.0f / scale);
    if (group >= 16) {
        for (int64_t start = 0; start < k; start += group) {
            rotate_wide(x + start, group, block);
            for (int i = 0; i < group / 16; ++i) {
                store_quantized(q + start + 16 * i, _mm512_mul_ps(inv, block[i]), 0xFFFF);
            }
        }
    } else {
        for (int64_t i = 0; i < k; i += 16) {
            const __mmask16 m = tail_mask16(k - i);
            // The same mask guards the load and the store, so bytes of q past k are left as they
            // were.
            store_quantized(q + i, _mm512_mul_ps(inv, rotate_narrow(x + i, group, m)), m);
        }
    }
    return scale;
}

void i8_dots(const I8Block& b) {
    // One sum per row, so b.rows must not exceed kRowBlock. The sums are taken once, before the
    // tiles, because every tile of a row needs the same correction.
    int32_t row_sum[kRowBlock];
    for (int64_t r = 0; r < b.rows; ++r) {
        row_sum[r] = byte_sum(b.q + r * b.k, b.k);
    }
    for_each_tile<4>(b.rows, b.channels, b.channels, b.dots, [&](int64_t r, int64_t o, int mr, int nr, int32_t* dots) {
        // row_sum + r lines the sums up with the tile, which counts its rows from 0.
        i8_tiles[mr - 1][nr - 1](b.q + r * b.k, b.w + o * b.k, b.k, row_sum + r, dots);
    });
}

void w4_dots(const W4Block& b) {
    for_each_tile<4>(b.rows, b.channels, b.channels, b.dots, [&](int64_t r, int64_t o, int mr, int nr, int32_t* dots) {
        // Unlike i8_dots, the row sums are supplied with the block and not computed here; they
        // have to match the activations in even and odd.
        w4_tiles[mr - 1][nr - 1](b.even + r * b.ld, b.odd + r * b.ld, b.ld, b.w + o * b.kb, b.kb, b.row_sum + r, dots);
    });
}

void codebook_dot(const float* qt, const float* const* coef, int channels, int64_t k, float* acc) {
    // The channel count becomes a template argument, which fixes the number of accumulators at
    // compile time. Any count other than 1, 2 or 3 runs the four-channel tile, so coef must then
    // hold four pointers and acc room for four channels.
    switch (channels) {
    case 1:
        codebook_tile<1>(qt, coef, k, acc);
        break;
    case 2:
        codebook_tile<2>(qt, coef, k, acc);
        break;
    case 3:
        codebook_tile<3>(qt, coef, k, acc);
        break;
    default:
        codebook_tile<4>(qt, coef, k, acc);
        break;
    }
}

void codebook_coefficients(const uint8_t* w, int64_t kb, const float* base, const float* codebook, float* coef) {
    const __m512  table = _mm512_loadu_ps(codebook);
    // Each byte twice, then shifted by 0 (even element, low nibble) or 4 (odd element).
    const __m512i shifts = _mm512_set_epi32(4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0);
    const __m512i low    = _mm512_set1_epi32(0x0F);
    // Each step turns 8 bytes into 16 coefficients that share one base value. Only whole groups of
    // 8 bytes are handled, so kb must be a multiple of 8.
    for (int64_t j = 0; j < kb / 8; ++j) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * j));
        const __m512i twice = _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(bytes, bytes));
        // Byte 0xB3 sits in two neighbouring lanes: shift 0 and the mask give index 3, shift 4
        // gives index 11. The low nibble therefore comes first, and the index stays within the 16
        // table entries.
        const __m512i index = _mm512_and_si512(_mm512_srlv_epi32(twice, shifts), low);
        _mm512_storeu_ps(coef + 16 * j, _mm512_mul_ps(_mm512_set1_ps(base[j]), _mm512_permutexvar_ps(index, table)));
    }
}

void rope_interleaved(const float* x, const float* a, const float* b, float* out, int64_t pairs) {
    // The row loop is a template shared between vector widths; Vec supplies the 16-lane operations
    // and the handling of tails.
    rope_interleaved_rows<Vec>(x, a, b, out, pairs);
}

void rope_half(const float* u, const float* v, const float* c, const float* s, const float* ns, float* lo, float* hi,
               int64_t n) {
    rope_half_rows<Vec>(u, v, c, s, ns, lo, hi, n);
}

void norm_scale(const float* x, float inv, const float* w, float* y, int64_t n) {
    // The shared loop must keep the order (x * inv) * w of the portable version, as x * (inv * w)
    // can round differently.
    norm_scale_rows<Vec>(x, inv, w, y, n);
}

void modulate_row(const float* x, const float* s, bool s_broadcast, const float* sh, bool sh_broadcast, float* y,
                  int64_t n) {
    modulate_rows<Vec>(x, s, s_broadcast, sh, sh_broadcast, y, n);
}

void sine_row(const float* x, float* out, int64_t n) {
    sine_loop(x, out, n);
}

void fir_row(const float* const* src, const float* w, int64_t taps, float* dst, int64_t n) {
    fir_loop(src, w, taps, dst, n);
}

} // namespace avx512
} // namespace vx_cpu

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#endif // VX_CPU_X86
