// Portable inner loops of the CPU kernels: the arithmetic written out one
// value at a time. The vector sets must give the same bits.

#include "core/cpu/no_contract.h"

#include "core/cpu/kernel_bodies.h"
#include "core/cpu/rotation.h"
#include "core/cpu/resample_loops.h"

#include <cmath>
#include <cstring>

namespace vx_cpu {
namespace scalar {

namespace {

// Calls fn(first index, values) for each block of the row: the rotated
// block of `group` values, or the whole row for group 0.
template <typename Fn>
void for_each_block(const float* x, int64_t k, int group, Fn fn) {
    // The rotation works in place and x is const, so each block is copied first. The buffer is
    // reused for the next block, so fn must not keep the pointer it receives.
    float block[kMaxGroup];
    // Without a group fn gets the row itself in a single call, with no copy.
    if (group <= 0) {
        fn(int64_t(0), x, k);
        return;
    }
    // Whole blocks are copied, so k must be a multiple of group, and group must not exceed
    // kMaxGroup.
    for (int64_t start = 0; start < k; start += group) {
        std::memcpy(block, x + start, sizeof(float) * group);
        rotate_block(block, group);
        fn(start, static_cast<const float*>(block), int64_t(group));
    }
}

} // namespace

float quantize_row(const float* x, int64_t k, int group, int8_t* q) {
    float amax = 0.0f;
    for_each_block(x, k, group, [&](int64_t, const float* values, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            const float m = std::fabs(values[i]);
            // A comparison with NaN is false, so NaN values do not affect the maximum.
            if (m > amax) {
                amax = m;
            }
        }
    });
    const float scale = amax / 127.0f;
    // Besides rows of zeros this catches maxima so small that dividing by 127 underflows to 0.
    if (scale == 0.0f) {
        std::memset(q, 0, static_cast<size_t>(k));
        return scale;
    }
    const float inv = 1.0f / scale;
    // A row whose scale is so small that its inverse overflows would turn its
    // zeros into NaN (0 * inf) and so into -127: such rows divide instead.
    const bool divide = std::isinf(inv);
    for_each_block(x, k, group, [&](int64_t start, const float* values, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            // start + i maps the position in the block back to the row. With a scale of 1e-40 the
            // inverse would be 1e40, beyond the float limit of about 3.4e38, so the values are
            // divided by the scale instead.
            q[start + i] = quantize_value(divide ? values[i] / scale : inv * values[i]);
        }
    });
    return scale;
}

void i8_dots(const I8Block& b) {
    for (int64_t r = 0; r < b.rows; ++r) {
        const int8_t* q = b.q + r * b.k;
        for (int64_t o = 0; o < b.channels; ++o) {
            const int8_t* w   = b.w + o * b.k;
            uint32_t      dot = 0; // wrapping 32-bit sum
            for (int64_t i = 0; i < b.k; ++i) {
                // A single product fits easily in 32 bits, but a long sum may not. Adding as
                // unsigned makes it wrap, and a wrapping sum does not depend on the order, which
                // lets vector code add in any grouping.
                dot += static_cast<uint32_t>(int32_t(q[i]) * int32_t(w[i]));
            }
            b.dots[r * b.channels + o] = static_cast<int32_t>(dot);
        }
    }
}

void w4_dots(const W4Block& b) {
    for (int64_t r = 0; r < b.rows; ++r) {
        const int8_t* even = b.even + r * b.ld;
        const int8_t* odd  = b.odd + r * b.ld;
        for (int64_t o = 0; o < b.channels; ++o) {
            const uint8_t* w   = b.w + o * b.kb;
            uint32_t       dot = 0;
            for (int64_t i = 0; i < b.kb; ++i) {
                // Weight byte 0xD2 holds 2 in the low and -3 in the high nibble; with even 5 and
                // odd 4 it adds 10 and then -12. The weights are used as signed values here, so
                // the block's row sums are not needed.
                dot += static_cast<uint32_t>(nibble_value(w[i] & 0x0F) * int32_t(even[i]));
                dot += static_cast<uint32_t>(nibble_value(w[i] >> 4) * int32_t(odd[i]));
            }
            b.dots[r * b.channels + o] = static_cast<int32_t>(dot);
        }
    }
}

void codebook_dot(const float* qt, const float* const* coef, int channels, int64_t k, float* acc) {
    for (int c = 0; c < channels; ++c) {
        for (int64_t r = 0; r < kCodebookRows; ++r) {
            float sum = 0.0f;
            for (int64_t i = 0; i < k; ++i) {
                // qt stores all rows of element 0, then all rows of element 1, and so on, hence
                // the stride of kCodebookRows. The order of the fused steps defines the result.
                sum = std::fma(coef[c][i], qt[i * kCodebookRows + r], sum);
            }
            acc[c * kCodebookRows + r] = sum;
        }
    }
}

void codebook_coefficients(const uint8_t* w, int64_t kb, const float* base, const float* codebook, float* coef) {
    for (int64_t i = 0; i < 2 * kb; ++i) {
        // Index 17 reads byte 8, takes its high nibble because 17 is odd, and scales with base[1].
        const uint32_t nibble = (i & 1) ? (w[i / 2] >> 4) : (w[i / 2] & 0x0F);
        coef[i]               = base[i / 16] * codebook[nibble];
    }
}

void rope_interleaved(const float* x, const float* a, const float* b, float* out, int64_t pairs) {
    for (int64_t j = 0; j < pairs; ++j) {
        const float u = x[2 * j];
        const float v = x[2 * j + 1];
        const float t0 = v * b[2 * j];
        const float t1 = v * b[2 * j + 1];
        // The product with v is rounded first and the one with u is fused into the sum. Swapping
        // the two roles would change the last bits.
        out[2 * j]     = std::fma(u, a[2 * j], t0);
        out[2 * j + 1] = std::fma(u, a[2 * j + 1], t1);
    }
}

void rope_half(const float* u, const float* v, const float* c, const float* s, const float* ns, float* lo, float* hi,
               int64_t n) {
    for (int64_t p = 0; p < n; ++p) {
        const float t0 = v[p] * ns[p];
        const float t1 = v[p] * c[p];
        // u[p] is read again for hi after this write, so lo must not be the same array as u. With
        // u = 3, v = 4, c = 0, s = 1 and ns = -1, lo becomes -4 and hi becomes 3.
        lo[p]          = std::fma(u[p], c[p], t0);
        hi[p]          = std::fma(u[p], s[p], t1);
    }
}

void norm_scale(const float* x, float inv, const float* w, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const float t = x[i] * inv;
        y[i]          = t * w[i];
    }
}

void modulate_row(const float* x, const float* s, bool s_broadcast, const float* sh, bool sh_broadcast, float* y,
                  int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const float v = x[i];
        // A broadcast factor uses element 0 for the whole row. The result is v + v * s in two
        // rounded steps, not v * (1 + s) and not a fused step.
        const float t = v * s[s_broadcast ? 0 : i];
        float       r = v + t;
        // The shift is optional: a null sh skips the addition. With x = 2, s = 0.5 and sh = 1 the
        // result is 2 + 1 + 1 = 4.
        if (sh != nullptr) {
            r = r + sh[sh_broadcast ? 0 : i];
        }
        y[i] = r;
    }
}

void sine_row(const float* x, float* out, int64_t n) {
    // Sine and filter rows have no separate scalar version; both sets call the same shared loops,
    // so a change there affects both.
    sine_loop(x, out, n);
}

void fir_row(const float* const* src, const float* w, int64_t taps, float* dst, int64_t n) {
    fir_loop(src, w, taps, dst, n);
}

} // namespace scalar
} // namespace vx_cpu
