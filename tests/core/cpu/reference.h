// Plain transcriptions of the kernels' arithmetic, one value at a time, as
// references for the CPU kernels on random shapes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"

namespace vx_ref {

// For v >= 0: 5 gives 8, while 8 and 0 stay as they are.
inline int64_t round_up4(int64_t v) {
    return (v + 3) / 4 * 4;
}

// Group rotation of one block: scale by 1/sqrtf(g), then butterflies with
// strides 1, 4, 16, 64 below g.
inline void rotate(float* v, int g) {
    // A butterfly stage doubles the length of the vector and there are log4(g) stages, so this
    // factor keeps the length: g = 16 has two stages, a growth of 4, and norm = 1/4. With g = 4,
    // {1, 0, 0, 0} becomes {0.5, 0.5, 0.5, -0.5}. g has to be a power of 4, otherwise the last
    // stage indexes past the block.
    const float norm = 1.0f / sqrtf(static_cast<float>(g));
    for (int i = 0; i < g; ++i) {
        v[i] *= norm;
    }
    for (int s = 1; s < g; s *= 4) {
        for (int span = 0; span < g; span += 4 * s) {
            for (int t = 0; t < s; ++t) {
                // All four values are read before the first write, because the results replace
                // them in place.
                float a = v[span + t], b = v[span + t + s], c = v[span + t + 2 * s], d = v[span + t + 3 * s];
                v[span + t]         = a + b + c - d;
                v[span + t + s]     = a + b - c + d;
                v[span + t + 2 * s] = a - b + c + d;
                v[span + t + 3 * s] = -a + b + c + d;
            }
        }
    }
}

// One row: quantised bytes and its scale.
inline float quantize_row(const float* x, int64_t k, int g, int8_t* q) {
    // A copy, because the rotation works in place and the input row must stay as it is.
    std::vector<float> v(x, x + k);
    // g = 0 means no rotation. Otherwise k has to be a multiple of g, or the last block runs past
    // the copy.
    if (g > 0) {
        for (int64_t b = 0; b < k; b += g) {
            rotate(v.data() + b, g);
        }
    }
    float a = 0.0f;
    for (float e : v) {
        // fmax drops a NaN operand, so a NaN in the row does not enter the scale.
        a = std::fmax(a, std::fabs(e));
    }
    // Maps the largest magnitude to 127, leaving -128 unused. Without rotation, {0.5, -1.27} gets
    // a scale of 0.01 and the bytes {50, -127}.
    const float scale = a / 127.0f;
    for (int64_t i = 0; i < k; ++i) {
        // True for a row of zeros, and for one so small that the division by 127 underflows.
        if (scale == 0.0f) {
            q[i] = 0;
            continue;
        }
        // A scale whose inverse overflows divides instead (0 * inf would be NaN).
        const float inv = 1.0f / scale;
        const float r   = std::nearbyint(std::isinf(inv) ? v[i] / scale : inv * v[i]);
        // The clamp matters for subnormal scales: a peak of 190 smallest steps gives a scale of
        // 1.496 steps, stored as 1, and so a quotient of 190. A NaN ends up as -127.
        q[i]          = static_cast<int8_t>(std::fmin(127.0f, std::fmax(-127.0f, r)));
    }
    return scale;
}

// Packed rows of R rows of K values: bytes, zero rows up to round_up(R, 4), scales.
inline std::vector<int8_t> pack_rows(const std::vector<float>& x, int64_t rows, int64_t k, int g) {
    // extra + 1 is the number of k-byte rows that hold the 4 * rows bytes of scales, rounded up.
    // For 3 rows of 8 values, 12 bytes need 2 rows, so the buffer has 8 * (4 + 2) = 48 bytes with
    // the scales from byte 32.
    const int64_t       extra = (4 * rows - 1) / k;
    std::vector<int8_t> out(static_cast<size_t>(k * (round_up4(rows) + extra + 1)), 0);
    for (int64_t r = 0; r < rows; ++r) {
        const float s = quantize_row(x.data() + r * k, k, g, out.data() + r * k);
        std::memcpy(out.data() + k * round_up4(rows) + 4 * r, &s, 4);
    }
    return out;
}

// Uses the offset pack_rows wrote to, so `rows` must be the count given when packing: with 3 rows
// of 8, row 1 has its scale at byte 36.
inline float packed_scale(const std::vector<int8_t>& packed, int64_t rows, int64_t k, int64_t r) {
    float s;
    std::memcpy(&s, packed.data() + k * round_up4(rows) + 4 * r, 4);
    return s;
}

// y[t][o] = (F32) sum_k q[t][k] w[o][k] * scale[t] (* wscale[o]) (+ bias[o]).
inline std::vector<float> linear_i8(const int8_t* q, const float* scale, const std::vector<int8_t>& w, int64_t rows,
                                    int64_t k, int64_t n, const float* wscale, const float* bias) {
    std::vector<float> y(static_cast<size_t>(rows * n));
    for (int64_t t = 0; t < rows; ++t) {
        for (int64_t o = 0; o < n; ++o) {
            // A term is at most 128 * 128 = 16384, so the later narrowing to 32 bits keeps the
            // value for k up to 131071.
            int64_t dot = 0;
            for (int64_t i = 0; i < k; ++i) {
                dot += int64_t(q[t * k + i]) * int64_t(w[o * k + i]);
            }
            // Scale, weight scale and bias are applied as separate float steps in this order;
            // another order can change the last bit.
            float v = static_cast<float>(static_cast<int32_t>(dot)) * scale[t];
            if (wscale) {
                v = v * wscale[o];
            }
            if (bias) {
                v = v + bias[o];
            }
            y[t * n + o] = v;
        }
    }
    return y;
}

// Two weights per byte, the low half first: 0xA3 holds 3 at an even index and 10 at the odd one
// after it.
inline int nibble(const std::vector<uint8_t>& w, int64_t kb, int64_t o, int64_t i) {
    const uint8_t b = w[o * kb + i / 2];
    return (i % 2 == 0) ? (b & 0x0F) : (b >> 4);
}

// Kind 1: signed 4-bit weights, per-channel scale.
inline std::vector<float> linear_w4_scale(const std::vector<int8_t>& packed, int64_t rows, const std::vector<uint8_t>& w,
                                          int64_t kb, int64_t n, const std::vector<float>& cscale, const float* bias) {
    const int64_t      k = 2 * kb;
    std::vector<float> y(static_cast<size_t>(rows * n));
    for (int64_t t = 0; t < rows; ++t) {
        for (int64_t o = 0; o < n; ++o) {
            int32_t dot = 0;
            for (int64_t i = 0; i < k; ++i) {
                const int u = nibble(w, kb, o, i);
                // Reads the nibble as two's complement: 7 stays 7, 8 becomes -8 and 15 becomes -1.
                dot += (u >= 8 ? u - 16 : u) * int32_t(packed[t * k + i]);
            }
            float v = static_cast<float>(dot) * packed_scale(packed, rows, k, t);
            v       = v * cscale[o];
            // A null bias still adds 0.0f, which turns -0.0 into +0.0. linear_i8 skips the
            // addition instead, and a bitwise comparison sees the difference.
            v       = v + (bias ? bias[o] : 0.0f);
            y[t * n + o] = v;
        }
    }
    return y;
}

// Kind 2: codebook, channel scale and one F8 E4M3 scale per 16 weights.
inline std::vector<float> linear_w4_codebook(const std::vector<int8_t>& packed, int64_t rows,
                                             const std::vector<uint8_t>& w, int64_t kb, int64_t n,
                                             const std::vector<float>& codebook, const std::vector<float>& cscale,
                                             const std::vector<uint8_t>& relative, const float* bias) {
    const int64_t      k  = 2 * kb;
    const auto         to = ggml_get_type_traits(GGML_TYPE_F8_E4M3)->to_float;
    std::vector<float> y(static_cast<size_t>(rows * n));
    for (int64_t t = 0; t < rows; ++t) {
        for (int64_t o = 0; o < n; ++o) {
            float acc = 0.0f;
            // k has to be a multiple of 16, as weights after the last full group would not be
            // summed. With k = 64 each output has 4 relative scales, and those of output 2 start
            // at index 8.
            for (int64_t j = 0; j < k / 16; ++j) {
                float r;
                to(&relative[o * (k / 16) + j], &r, 1);
                const float base = cscale[o] * r;
                for (int64_t e = 0; e < 16; ++e) {
                    const int64_t i = 16 * j + e;
                    // The unsigned nibble indexes the codebook, which therefore needs 16 entries.
                    // fma rounds once per term and the terms are added in index order; a separate
                    // multiply and add could give other low bits.
                    acc = std::fma(base * codebook[nibble(w, kb, o, i)], static_cast<float>(packed[t * k + i]), acc);
                }
            }
            float v = acc * packed_scale(packed, rows, k, t);
            v       = v + (bias ? bias[o] : 0.0f);
            y[t * n + o] = v;
        }
    }
    return y;
}

// A 3-D convolution of x [IW, IH, ID, C·N] by w [KW, KH, KD, C·OC] (both
// packed) into [OW, OH, OD, OC·N], summed in double, with the sum of the
// terms' magnitudes for each output (the scale of its rounding error).
struct Conv3dShape {
    int64_t iw, ih, id, c, n;
    int64_t kw, kh, kd, oc;
    int     s[3], p[3], d[3]; // W, H, D
    // The dilated kernel spans d * (k - 1) + 1 inputs and must fit into the padded input. Input
    // 10, kernel 3, padding 1, dilation 1 and stride 2 give (10 + 2 - 2 - 1) / 2 + 1 = 5.
    int64_t out(int axis) const {
        const int64_t in[3] = {iw, ih, id}, k[3] = {kw, kh, kd};
        return (in[axis] + 2 * p[axis] - d[axis] * (k[axis] - 1) - 1) / s[axis] + 1;
    }
};

inline void conv_3d(const std::vector<float>& x, const std::vector<float>& w, const Conv3dShape& g,
                    std::vector<double>* out, std::vector<double>* magnitude) {
    const int64_t ow = g.out(0), oh = g.out(1), od = g.out(2);
    out->assign(ow * oh * od * g.oc * g.n, 0.0);
    magnitude->assign(out->size(), 0.0);
    size_t i = 0;
    for (int64_t b = 0; b < g.n; ++b) {
        for (int64_t o = 0; o < g.oc; ++o) {
            for (int64_t z = 0; z < od; ++z) {
                for (int64_t y = 0; y < oh; ++y) {
                    // `i` advances with the innermost output axis, so the loop order is the memory
                    // layout of the result and must not be changed.
                    for (int64_t xo = 0; xo < ow; ++xo, ++i) {
                        double sum = 0.0, mag = 0.0;
                        for (int64_t ic = 0; ic < g.c; ++ic) {
                            for (int64_t kz = 0; kz < g.kd; ++kz) {
                                const int64_t sz = z * g.s[2] + kz * g.d[2] - g.p[2];
                                for (int64_t ky = 0; ky < g.kh; ++ky) {
                                    const int64_t sy = y * g.s[1] + ky * g.d[1] - g.p[1];
                                    for (int64_t kx = 0; kx < g.kw; ++kx) {
                                        const int64_t sx = xo * g.s[0] + kx * g.d[0] - g.p[0];
                                        // Positions in the padding count as zero. With stride 2
                                        // and padding 1, output 0 and kernel index 0 give -1,
                                        // which is skipped.
                                        if (sz < 0 || sz >= g.id || sy < 0 || sy >= g.ih || sx < 0 || sx >= g.iw) {
                                            continue;
                                        }
                                        // The product of two floats fits exactly into a double, so
                                        // only the additions round. The kernel is not flipped.
                                        const double t = double(w[(((o * g.c + ic) * g.kd + kz) * g.kh + ky) * g.kw + kx]) *
                                                         double(x[(((b * g.c + ic) * g.id + sz) * g.ih + sy) * g.iw + sx]);
                                        sum += t;
                                        // Stays large where terms cancel: 1000 and -1000 give a
                                        // sum of 0 but a magnitude of 2000, so a tolerance can
                                        // still be scaled by it.
                                        mag += std::fabs(t);
                                    }
                                }
                            }
                        }
                        (*out)[i]       = sum;
                        (*magnitude)[i] = mag;
                    }
                }
            }
        }
    }
}

} // namespace vx_ref
