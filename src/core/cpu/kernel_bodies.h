// Inner loops of the CPU kernels, one set per instruction set. The portable set
// (namespace vx_cpu::scalar) transcribes the arithmetic directly; the vector
// sets give bit-identical results (same roundings, same fused multiply-adds,
// integer sums instead of float sums where the arithmetic is integer).
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define VX_CPU_X86 1
#else
#define VX_CPU_X86 0
#endif

namespace vx_cpu {

// Largest rotation group; one block of it is kept per thread.
constexpr int kMaxGroup = 256;

// Integer dot products of one block: `rows` quantised rows against
// `channels` weight rows; dots[r * channels + o] (sums wrap at 32 bits).
struct I8Block {
    const int8_t* q;        // row r: k bytes at q + r * k
    const int8_t* w;        // channel o: k bytes at w + o * k
    int64_t       k;
    int64_t       rows;     // at most kRowBlock
    int64_t       channels; // at most kChannelBlock
    int32_t*      dots;
};

// Integer dot products of one block of the 4-bit product with signed 4-bit
// weights. Activations are split into their even and odd elements (matching
// the low and high nibbles of a weight byte), each half zero-padded to a
// multiple of 64 bytes.
struct W4Block {
    const int8_t*  even;     // row r: even elements at even + r * ld
    const int8_t*  odd;      // row r: odd elements at odd + r * ld
    int64_t        ld;
    const int32_t* row_sum;  // sum of each row's 2 * kb elements
    const uint8_t* w;        // channel o: kb bytes at w + o * kb, element 2i low nibble, 2i+1 high
    int64_t        kb;
    int64_t        rows;     // at most kRowBlock
    int64_t        channels; // at most kChannelBlock
    int32_t*       dots;     // dots[r * channels + o]
};

// Rows and channels of one block of the int8 and 4-bit products.
constexpr int64_t kRowBlock     = 64;
constexpr int64_t kChannelBlock = 64;
// Rows of one block of the codebook product (one vector lane each).
constexpr int64_t kCodebookRows = 32;

// Sequential fused multiply-adds of the codebook product for up to four
// channels: acc[c * kCodebookRows + r] = fma over i < k, in order, of
// coef[c][i] * qt[i * kCodebookRows + r], starting from 0.
using CodebookDotFn = void (*)(const float* qt, const float* const* coef, int channels, int64_t k, float* acc);

// Codebook coefficients of one channel of kb bytes (2 * kb weights):
// coef[i] = base[i / 16] * codebook[nibble i], nibble 2j the low half of byte j.
using CodebookCoefFn = void (*)(const uint8_t* w, int64_t kb, const float* base, const float* codebook, float* coef);

// Rotates (group > 0) and quantises one row, returning its scale. The vector
// sets handle rows whose scale has a finite inverse; the caller redoes other
// rows with the portable function, which divides by the scale there.
using QuantizeRowFn = float (*)(const float* x, int64_t k, int group, int8_t* q);
using I8DotsFn      = void (*)(const I8Block& block);
using W4DotsFn      = void (*)(const W4Block& block);

// Rotary rows. Interleaved: for pair j, out[2j] = fma(x[2j], a[2j], x[2j+1] * b[2j]) and
// out[2j+1] = fma(x[2j], a[2j+1], x[2j+1] * b[2j+1]). Half split:
// lo[p] = fma(u[p], c[p], v[p] * ns[p]) and hi[p] = fma(u[p], s[p], v[p] * c[p]).
using RopeInterleavedFn = void (*)(const float* x, const float* a, const float* b, float* out, int64_t pairs);
using RopeHalfFn = void (*)(const float* u, const float* v, const float* c, const float* s, const float* ns, float* lo,
                            float* hi, int64_t n);
// y = (x * inv) * w
using NormScaleFn = void (*)(const float* x, float inv, const float* w, float* y, int64_t n);
// out[i] = sin(x[i]): F64 arithmetic rounded to F32 once, within one unit of
// the last place; arguments beyond 10^6 in size and non-finite ones take the
// C library's sinf.
using SineRowFn = void (*)(const float* x, float* out, int64_t n);
// dst[b] = Σ_i w[i] * src[i][b] over the taps, summed in tap order.
using FirRowFn = void (*)(const float* const* src, const float* w, int64_t taps, float* dst, int64_t n);
// y = (x + x * s) [+ sh]; a broadcast operand repeats its first value.
using ModulateRowFn = void (*)(const float* x, const float* s, bool s_broadcast, const float* sh, bool sh_broadcast,
                               float* y, int64_t n);

#define VX_CPU_DECLARE_BODIES                                                                                   \
    float quantize_row(const float* x, int64_t k, int group, int8_t* q);                                        \
    void  i8_dots(const I8Block& block);                                                                        \
    void  w4_dots(const W4Block& block);                                                                        \
    void  codebook_dot(const float* qt, const float* const* coef, int channels, int64_t k, float* acc);         \
    void  codebook_coefficients(const uint8_t* w, int64_t kb, const float* base, const float* codebook,         \
                                float* coef);                                                                   \
    void  rope_interleaved(const float* x, const float* a, const float* b, float* out, int64_t pairs);          \
    void  rope_half(const float* u, const float* v, const float* c, const float* s, const float* ns, float* lo, \
                    float* hi, int64_t n);                                                                      \
    void  norm_scale(const float* x, float inv, const float* w, float* y, int64_t n);                           \
    void  modulate_row(const float* x, const float* s, bool s_broadcast, const float* sh, bool sh_broadcast,    \
                       float* y, int64_t n);                                                                    \
    void  sine_row(const float* x, float* out, int64_t n);                                                     \
    void  fir_row(const float* const* src, const float* w, int64_t taps, float* dst, int64_t n);

namespace scalar {
VX_CPU_DECLARE_BODIES
}
#if VX_CPU_X86
namespace avx2 {
VX_CPU_DECLARE_BODIES
}
namespace avx512 {
VX_CPU_DECLARE_BODIES
}
#endif

#undef VX_CPU_DECLARE_BODIES

// The bodies of the active instruction set (see isa.h); kernels read them once per step.
struct Bodies {
    QuantizeRowFn     quantize_row;
    I8DotsFn          i8_dots;
    W4DotsFn          w4_dots;
    CodebookDotFn     codebook_dot;
    CodebookCoefFn    codebook_coefficients;
    RopeInterleavedFn rope_interleaved;
    RopeHalfFn        rope_half;
    NormScaleFn       norm_scale;
    ModulateRowFn     modulate_row;
    SineRowFn         sine_row;
    FirRowFn          fir_row;
};

const Bodies& active_bodies();

} // namespace vx_cpu
