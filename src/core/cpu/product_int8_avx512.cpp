// AVX-512 body of the integer products (product_int8.h), with VNNI.
//
// Per block of kPackedWidth of the shared width: the tile's weight rows are
// unpacked and packed sixteen at a time, per block of 32 as eight steps of
// four bytes for the sixteen rows ([8][16][4]: one 512-bit register a step),
// then the rows' sixteen scales and (types with an offset) sixteen offsets;
// Q2_K, Q3_K and Q6_K: the bytes, the halves' factors as 32-bit values
// ([2][16]), the sixteen scales and per half sixteen offsets. The weights'
// values are unsigned bytes (Q8_0's signed ones plus 128), so vpdpbusd
// multiplies them with four activation bytes broadcast from memory (signed)
// and adds the four products into 32-bit sums, exactly. For Q8_0 a chunk of
// activation rows first gets 128 times each block's sum of values (its sums
// less that are the products of the signed weights), and its values, when
// held in 16 bits, narrowed to bytes.
//
// The register block is six activation rows by two registers of sixteen
// weight rows (the types with halves of 16 sum each half apart before their
// factors multiply them): per step, one load per weight register and per row
// one broadcast of four activation bytes into both multiply-adds. At each block of 32's end the sums are converted to F32 and
// added with their scales (and offsets) into the block of the width's F32
// sums, operation for operation as the AVX2 body and the portable loops do,
// so the result has the same bits. The F32 sums go to the result at the end
// of the width's block. Weight registers are the outer loop over a chunk of
// activation rows, so a group's packed weights stay in the first-level cache.

#include "core/cpu/no_contract.h"

#include "core/cpu/product_int8_avx512.h"

#include "core/cpu/product_packed.h"
#include "core/cpu/quant_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Everything below is compiled for AVX-512; only plain functions and
// internal-linkage helpers live here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")
// GCC 12 warns falsely about the undefined vectors inside its own AVX-512 headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/cpu/int8_decode_avx2.h"

namespace vx_cpu {
namespace avx512 {

namespace {

constexpr int     kRows    = static_cast<int>(kInt8RowGroup); // activation rows of a register block
constexpr int64_t kGroup   = 16;                              // weight rows of a register
constexpr int64_t kMaxRows = kPackedRows;                     // weight rows of a tile packed at once
constexpr int64_t kSteps   = kQuantBlock / 4;                 // steps of four values in a block of 32
constexpr int64_t kValues  = kGroup * kQuantBlock;            // bytes of a group's values in a block
constexpr int64_t kChunk   = 8 * kRows;                       // activation rows narrowed at once (Q8_0)
constexpr int64_t kBlocks  = kPackedWidth / kQuantBlock;      // blocks of 32 in a block of the width

// Weight registers of a register block: with two, the F32 sums of the
// block stay in registers too (measured faster than four, and than one for
// the types with halves).
constexpr int kVecs = 2;

// Bytes of a packed block of 32 of sixteen rows of type T.
template <ggml_type T>
constexpr int64_t packed_bytes() {
    return T == GGML_TYPE_Q8_0 ? kValues + 4 * kGroup : quant_halves(T) ? kValues + 7 * 4 * kGroup : kValues + 8 * kGroup;
}

// Decoding of a block of 32 weights (Q8_0 plus 128): int8_decode_avx2.h.
using namespace int8_decode;

// Sixteen rows of eight groups of four bytes (q[r]) to dst as eight
// registers, register s holding group s of every row: an 8 x 8 transpose of
// 32-bit values in each half of 256 bits (rows 0-7, rows 8-15).
inline void store_steps(const __m256i q[kGroup], uint8_t* dst) {
    __m512 z[8];
    for (int i = 0; i < 8; ++i) {
        z[i] = _mm512_castsi512_ps(_mm512_inserti64x4(_mm512_castsi256_si512(q[i]), q[i + 8], 1));
    }
    __m512 t[8], s[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i]     = _mm512_unpacklo_ps(z[2 * i], z[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(z[2 * i], z[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        s[4 * i]     = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        s[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        s[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        s[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    // Per half of 256 bits: the low 128 bits of s[i] and of s[i + 4] give
    // group i, their high 128 bits group i + 4.
    const __m512i low  = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
    const __m512i high = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    auto*         out  = reinterpret_cast<float*>(dst);
    for (int i = 0; i < 4; ++i) {
        _mm512_storeu_ps(out + 16 * i, _mm512_permutex2var_ps(s[i], low, s[i + 4]));
        _mm512_storeu_ps(out + 16 * (i + 4), _mm512_permutex2var_ps(s[i], high, s[i + 4]));
    }
}

// Blocks [b0, b0 + nb) of `rows` (at most 16) weight rows into dst, nb
// packed blocks; missing rows are zeros.
template <ggml_type T>
void pack_weights(const uint8_t* w, size_t w_row, int64_t rows, int64_t b0, int64_t nb, uint8_t* dst) {
    alignas(64) float   scale[kGroup], offset[kGroup], offsets[2][kGroup];
    alignas(64) int32_t factors[2][kGroup];
    __m256i             q[kGroup];
    for (int64_t b = 0; b < nb; ++b, dst += packed_bytes<T>()) {
        for (int64_t r = 0; r < kGroup; ++r) {
            if (r >= rows) {
                q[r]     = _mm256_setzero_si256();
                scale[r] = offset[r] = offsets[0][r] = offsets[1][r] = 0.0f;
                factors[0][r] = factors[1][r] = 0;
            } else if constexpr (quant_halves(T)) {
                int32_t f[2];
                float   o[2];
                q[r]          = decode_halves<T>(w + r * w_row, b0 + b, f, &scale[r], o);
                offsets[0][r] = o[0], offsets[1][r] = o[1];
                factors[0][r] = f[0], factors[1][r] = f[1];
            } else {
                q[r] = decode<T, true>(w + r * w_row, b0 + b, &scale[r], &offset[r]);
            }
        }
        store_steps(q, dst);
        uint8_t* tail = dst + kValues;
        if constexpr (quant_halves(T)) {
            std::memcpy(tail, factors, sizeof(factors));
            std::memcpy(tail + sizeof(factors), scale, sizeof(scale));
            std::memcpy(tail + sizeof(factors) + sizeof(scale), offsets, sizeof(offsets));
        } else {
            std::memcpy(tail, scale, sizeof(scale));
            if constexpr (quant_has_offset(T)) {
                std::memcpy(tail + sizeof(scale), offset, sizeof(offset));
            }
        }
    }
}

// The sixteen sums of the lanes of v[0..15], lane i holding v[i]'s.
inline __m512i lane_sums(__m512i v[16]) {
    __m512i p[8], q[4];
    for (int i = 0; i < 8; ++i) {
        p[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * i], v[2 * i + 1]),
                                _mm512_unpackhi_epi32(v[2 * i], v[2 * i + 1]));
    }
    for (int i = 0; i < 4; ++i) {
        q[i] = _mm512_add_epi32(_mm512_unpacklo_epi64(p[2 * i], p[2 * i + 1]),
                                _mm512_unpackhi_epi64(p[2 * i], p[2 * i + 1]));
    }
    // q[i]: per 128 bits, partial sums of v[4i .. 4i + 3].
    const __m512i a = _mm512_add_epi32(_mm512_shuffle_i32x4(q[0], q[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm512_shuffle_i32x4(q[0], q[1], _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512i c = _mm512_add_epi32(_mm512_shuffle_i32x4(q[2], q[3], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm512_shuffle_i32x4(q[2], q[3], _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm512_add_epi32(_mm512_shuffle_i32x4(a, c, _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm512_shuffle_i32x4(a, c, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Rows [0, rows) of Q8_0's activations at the width block's start, rows k
// values apart: per block 128 times the sum of its values (corr, rows
// kBlocks apart); values held in 16 bits (q) are narrowed to bytes (out,
// rows kPackedWidth apart), values held in bytes (bytes, when q is null)
// stay where they are.
void corrections(const int16_t* q, const int8_t* bytes, int64_t k, int64_t rows, int64_t nb, int8_t* out,
                 int32_t* corr) {
    const __m512i ones = _mm512_set1_epi16(1);
    for (int64_t r = 0; r < rows; ++r) {
        __m512i sums[kBlocks];
        for (int64_t b = 0; b < kBlocks; ++b) {
            if (b >= nb) {
                sums[b] = _mm512_setzero_si512();
                continue;
            }
            __m512i v;
            if (q != nullptr) {
                v = _mm512_loadu_si512(q + r * k + b * kQuantBlock);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * kPackedWidth + b * kQuantBlock),
                                    _mm512_cvtepi16_epi8(v));
            } else {
                v = _mm512_cvtepi8_epi16(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + r * k + b * kQuantBlock)));
            }
            sums[b] = _mm512_madd_epi16(v, ones);
        }
        _mm512_storeu_si512(corr + r * kBlocks, _mm512_slli_epi32(lane_sums(sums), 7));
    }
}

inline __m512i quad_at(const int8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

// Steps [S0, S1) of a block of 32: c[r][v] += the products of weight
// register v (wb, registers gs bytes apart) with row r's activations (a,
// rows lda bytes apart).
template <int V, int S0, int S1>
inline void steps(const int8_t* a, int64_t lda, const uint8_t* wb, int64_t gs, __m512i (&c)[kRows][V]) {
#pragma GCC unroll 8
    for (int s = S0; s < S1; ++s) {
        __m512i wv[V];
        for (int v = 0; v < V; ++v) {
            wv[v] = _mm512_loadu_si512(wb + v * gs + 64 * s);
        }
        for (int r = 0; r < kRows; ++r) {
            const __m512i av = quad_at(a + r * lda + 4 * s);
            for (int v = 0; v < V; ++v) {
                c[r][v] = _mm512_dpbusd_epi32(c[r][v], wv[v], av);
            }
        }
    }
}

// Where the activations of a register block lie: bytes (rows lda apart) at
// the width block's start, their scales and sums (rows kb apart, halves' sums
// 2 kb apart) at its first block, and Q8_0's corrections (rows kBlocks apart).
struct Rows6 {
    const int8_t*  a;
    int64_t        lda;
    const float*   scale;
    const float*   sum;
    const float*   half;
    const int32_t* corr;
    int64_t        kb;
};

// A 6 x 16 V block of y at `y` (rows ldy apart) from nb packed blocks of V
// groups (wp, groups gs bytes apart): stored (first block of the width) or
// added; only `rows` x `cols` of it are written.
template <ggml_type T, int V>
void block(int64_t nb, const Rows6& x, const uint8_t* wp, int64_t gs, float* y, int64_t ldy, bool first,
           int64_t rows, int64_t cols) {
    constexpr int64_t bytes = packed_bytes<T>();
    const int64_t     kb    = x.kb;
    __m512            f[kRows][V];
    for (auto& row : f) {
        for (auto& v : row) {
            v = _mm512_setzero_ps();
        }
    }
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t* wb = wp + b * bytes;
        const int8_t*  a  = x.a + b * kQuantBlock;
        __m512i        c[kRows][V];
        for (auto& row : c) {
            for (auto& v : row) {
                v = _mm512_setzero_si512();
            }
        }
        if constexpr (quant_halves(T)) {
            // Each half's sums times its factors.
            __m512i d[kRows][V];
            for (auto& row : d) {
                for (auto& v : row) {
                    v = _mm512_setzero_si512();
                }
            }
            steps<V, 0, kSteps / 2>(a, x.lda, wb, gs, c);
            steps<V, kSteps / 2, kSteps>(a, x.lda, wb, gs, d);
            for (int v = 0; v < V; ++v) {
                const auto*   fq = reinterpret_cast<const int32_t*>(wb + v * gs + kValues);
                const __m512i f0 = _mm512_loadu_si512(fq), f1 = _mm512_loadu_si512(fq + kGroup);
                for (int r = 0; r < kRows; ++r) {
                    c[r][v] = _mm512_add_epi32(_mm512_mullo_epi32(c[r][v], f0), _mm512_mullo_epi32(d[r][v], f1));
                }
            }
        } else {
            steps<V, 0, kSteps>(a, x.lda, wb, gs, c);
        }
        constexpr int64_t at_scale = quant_halves(T) ? kValues + 2 * 4 * kGroup : kValues;
        for (int r = 0; r < kRows; ++r) {
            const __m512 d = _mm512_set1_ps(x.scale[r * kb + b]);
            for (int v = 0; v < V; ++v) {
                __m512i dot = c[r][v];
                if constexpr (T == GGML_TYPE_Q8_0) {
                    dot = _mm512_sub_epi32(dot, _mm512_set1_epi32(x.corr[r * kBlocks + b]));
                }
                const auto* sc = reinterpret_cast<const float*>(wb + v * gs + at_scale);
                f[r][v]        = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(_mm512_loadu_ps(sc), d), f[r][v]);
            }
        }
        if constexpr (quant_halves(T)) {
            for (int h = 0; h < 2; ++h) {
                for (int r = 0; r < kRows; ++r) {
                    const __m512 t = _mm512_set1_ps(x.half[r * 2 * kb + 2 * b + h]);
                    for (int v = 0; v < V; ++v) {
                        const auto* off = reinterpret_cast<const float*>(wb + v * gs + at_scale + 4 * kGroup * (1 + h));
                        f[r][v]         = _mm512_fmadd_ps(_mm512_loadu_ps(off), t, f[r][v]);
                    }
                }
            }
        } else if constexpr (quant_has_offset(T)) {
            for (int r = 0; r < kRows; ++r) {
                const __m512 t = _mm512_set1_ps(x.sum[r * kb + b]);
                for (int v = 0; v < V; ++v) {
                    const auto* off = reinterpret_cast<const float*>(wb + v * gs + at_scale + 4 * kGroup);
                    f[r][v]         = _mm512_fmadd_ps(_mm512_loadu_ps(off), t, f[r][v]);
                }
            }
        }
    }
    for (int r = 0; r < rows; ++r) {
        float* out = y + r * ldy;
        for (int v = 0; v < V; ++v) {
            const int64_t   left = cols - kGroup * v;
            const __mmask16 mask = left >= kGroup ? __mmask16(0xFFFF) : __mmask16((1u << std::max<int64_t>(left, 0)) - 1u);
            float*          at   = out + kGroup * v;
            if (first) {
                _mm512_mask_storeu_ps(at, mask, f[r][v]);
            } else {
                _mm512_mask_storeu_ps(at, mask, _mm512_add_ps(_mm512_maskz_loadu_ps(mask, at), f[r][v]));
            }
        }
    }
}

template <ggml_type T>
void product(const uint8_t* w, size_t w_row, int64_t n, int64_t k, const Int8Rows& x, int64_t m, float* y,
             int64_t ldy, uint8_t* scratch) {
    constexpr int64_t bytes = packed_bytes<T>();
    constexpr int     V     = kVecs;
    const int64_t     kb    = k / kQuantBlock;
    alignas(64) int8_t  narrowed[T == GGML_TYPE_Q8_0 ? kChunk * kPackedWidth : 1];
    alignas(64) int32_t corr[T == GGML_TYPE_Q8_0 ? kChunk * kBlocks : 1];
    for (int64_t n0 = 0; n0 < n; n0 += kMaxRows) {
        const int64_t nr     = std::min(kMaxRows, n - n0);
        const int64_t groups = (nr + kGroup - 1) / kGroup;
        for (int64_t k0 = 0; k0 < k; k0 += kPackedWidth) {
            const int64_t b0 = k0 / kQuantBlock, nb = (std::min(k, k0 + kPackedWidth) - k0) / kQuantBlock;
            const int64_t gs = nb * bytes;
            for (int64_t g = 0; g < groups; ++g) {
                pack_weights<T>(w + (n0 + g * kGroup) * w_row, w_row, std::min(kGroup, nr - g * kGroup), b0, nb,
                                scratch + g * gs);
            }
            for (int64_t mc = 0; mc < m; mc += kChunk) {
                const int64_t mrows = std::min(kChunk, m - mc);
                Rows6         rows{nullptr, k, x.scale + mc * kb + b0, x.sum + mc * kb + b0,
                           x.half != nullptr ? x.half + mc * 2 * kb + 2 * b0 : nullptr, corr, kb};
                if constexpr (T == GGML_TYPE_Q8_0) {
                    // Rows past m up to a multiple of six are readable zeros.
                    const int64_t padded = (mrows + kRows - 1) / kRows * kRows;
                    if (x.q != nullptr) {
                        corrections(x.q + mc * k + k0, nullptr, k, padded, nb, narrowed, corr);
                        rows.a   = narrowed;
                        rows.lda = kPackedWidth;
                    } else {
                        corrections(nullptr, x.bytes + mc * k + k0, k, padded, nb, nullptr, corr);
                        rows.a = x.bytes + mc * k + k0;
                    }
                } else {
                    rows.a = x.bytes + mc * k + k0;
                }
                for (int64_t g = 0; g < groups; g += V) {
                    const int           vv   = static_cast<int>(std::min<int64_t>(V, groups - g));
                    const uint8_t*      wp   = scratch + g * gs;
                    const int64_t       cols = std::min(V * kGroup, nr - g * kGroup);
                    for (int64_t m0 = 0; m0 < mrows; m0 += kRows) {
                        Rows6 at = rows;
                        at.a += m0 * rows.lda;
                        at.scale += m0 * kb;
                        at.sum += m0 * kb;
                        at.half = rows.half != nullptr ? rows.half + m0 * 2 * kb : nullptr;
                        at.corr += m0 * kBlocks;
                        float*        out   = y + (mc + m0) * ldy + n0 + g * kGroup;
                        const int64_t nrows = std::min<int64_t>(kRows, mrows - m0);
                        if (vv == kVecs) {
                            block<T, kVecs>(nb, at, wp, gs, out, ldy, k0 == 0, nrows, cols);
                        } else {
                            block<T, 1>(nb, at, wp, gs, out, ldy, k0 == 0, nrows, cols);
                        }
                    }
                }
            }
        }
    }
}

} // namespace

void int8_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const Int8Rows& x,
                  int64_t m, float* y, int64_t ldy, void* scratch) {
    with_quant_type(type, [&](auto t) {
        product<decltype(t)::value>(w, w_row, n, k, x, m, y, ldy, static_cast<uint8_t*>(scratch));
    });
}

} // namespace avx512
} // namespace vx_cpu

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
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
