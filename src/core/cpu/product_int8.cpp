// The integer products' choice of body and their portable loops: the same
// quantisation and the same sums in the same order as the AVX2 blocks, one
// output at a time (product_int8.h).

#include "core/cpu/no_contract.h"

#include "core/cpu/product_int8.h"

#include "core/cpu/isa.h"
#include "core/cpu/product_int8_avx512.h"
#include "core/cpu/product_packed.h"
#include "core/cpu/quant_blocks.h"

#include <algorithm>
#include <cmath>

namespace vx_cpu {

namespace {

// Quantises activation rows, lays out their buffers and multiplies them by quantised weights,
// choosing the vector or portable body at each call from the active instruction set. A caller
// sizes a buffer with int8_rows_bytes, splits it with int8_rows, fills it with quantize_rows and
// passes it to int8_product, using int8_rows_from to start at a later row. The layout depends on
// both the weight type and the active instruction set, so neither may change between sizing and
// product.
bool avx2_active() {
    return active_isa() != Isa::scalar;
}

template <ggml_type T>
void portable_product(const uint8_t* w, size_t w_row, int64_t n, int64_t k, const Int8Rows& x, int64_t m, float* y,
                      int64_t ldy) {
    const int64_t kb = k / kQuantBlock;
    int8_t        q[kQuantBlock];
    // Each block of the width gets its own F32 sum, added to y afterwards. Running one sum across
    // all of k would round differently from the vector bodies.
    for (int64_t k0 = 0; k0 < k; k0 += kPackedWidth) {
        const int64_t b0 = k0 / kQuantBlock, b1 = std::min(k, k0 + kPackedWidth) / kQuantBlock;
        for (int64_t i = 0; i < m; ++i) {
            for (int64_t j = 0; j < n; ++j) {
                float acc = 0.0f;
                for (int64_t b = b0; b < b1; ++b) {
                    const int64_t at = i * k + b * kQuantBlock;
                    if constexpr (quant_halves(T)) {
                        float   scale = 0.0f, offset[2] = {};
                        int16_t factor[2] = {};
                        decode_halves<T>(w + j * w_row, b, q, factor, &scale, offset);
                        int32_t dot = 0;
                        for (int64_t h = 0; h < 2; ++h) {
                            int32_t part = 0;
                            for (int64_t t = 16 * h; t < 16 * h + 16; ++t) {
                                part += int32_t(q[t]) * int32_t(x.bytes[at + t]);
                            }
                            // The half's factor is applied while the sum is still an integer, so
                            // nothing is rounded before the conversion to float below.
                            dot += part * factor[h];
                        }
                        // The two scales are multiplied and rounded first, then fused with the
                        // sum, as the AVX2 body does. Regrouping the factors, or adding an offset
                        // before this term, would change the low bits.
                        acc = std::fma(float(dot), scale * x.scale[i * kb + b], acc);
                        acc = std::fma(offset[0], x.half[i * 2 * kb + 2 * b], acc);
                        acc = std::fma(offset[1], x.half[i * 2 * kb + 2 * b + 1], acc);
                    } else {
                        float scale = 0.0f, offset = 0.0f;
                        decode_block<T>(w + j * w_row, b, q, &scale, &offset);
                        int32_t dot = 0;
                        for (int64_t t = 0; t < kQuantBlock; ++t) {
                            dot += int32_t(q[t]) * (x.q != nullptr ? int32_t(x.q[at + t]) : int32_t(x.bytes[at + t]));
                        }
                        acc = std::fma(float(dot), scale * x.scale[i * kb + b], acc);
                        if constexpr (quant_has_offset(T)) {
                            acc = std::fma(offset, x.sum[i * kb + b], acc);
                        }
                    }
                }
                // The first width block overwrites y, so the caller need not clear it; later ones
                // add to it.
                y[i * ldy + j] = k0 == 0 ? acc : y[i * ldy + j] + acc;
            }
        }
    }
}

void portable_quantize(const float* x, int64_t ldx, int64_t rows, int64_t k, const Int8Rows& out) {
    const int64_t kb = k / kQuantBlock;
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t b = 0; b < kb; ++b) {
            const float* v    = x + r * ldx + b * kQuantBlock;
            float        amax = 0.0f;
            for (int64_t t = 0; t < kQuantBlock; ++t) {
                const float a = std::fabs(v[t]);
                amax          = a > amax ? a : amax;
            }
            // A block of zeros takes inv = 0, which avoids the division and yields zero values and
            // a zero scale. With amax = 4, inv is 31.75, so -2 becomes -63.5 and rounds to -64.
            const float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
            const int64_t at      = r * k + b * kQuantBlock;
            int32_t       half[2] = {};
            for (int64_t t = 0; t < kQuantBlock; ++t) {
                // nearbyint follows the current rounding mode, ties to even by default, as the
                // AVX2 conversion does; std::round would send ties away from zero and break the
                // agreement.
                const auto q = static_cast<int16_t>(std::nearbyint(v[t] * inv));
                if (out.q != nullptr) {
                    out.q[at + t] = q;
                } else {
                    out.bytes[at + t] = static_cast<int8_t>(q);
                }
                half[t / 16] += q;
            }
            const float scale     = amax / 127.0f;
            out.scale[r * kb + b] = scale;
            // The halves are added as integers and scaled once. Adding the two scaled halves
            // instead could round differently from the AVX2 body.
            out.sum[r * kb + b]   = scale * float(half[0] + half[1]);
            if (out.half != nullptr) {
                out.half[r * 2 * kb + 2 * b]     = scale * float(half[0]);
                out.half[r * 2 * kb + 2 * b + 1] = scale * float(half[1]);
            }
        }
    }
}

} // namespace

// The flag is set only if with_quant_type calls back, so the list of supported types is kept there
// and not repeated here.
bool int8_product_type(ggml_type type) {
    bool known = false;
    with_quant_type(type, [&](auto) { known = true; });
    return known;
}

// Rounds up to whole groups of six: 8 gives 12, 12 stays 12 and 0 stays 0. quantize_rows writes
// only the rows it is given, so filling the padding is left to the caller.
int64_t int8_padded_rows(int64_t m) {
    return (m + kInt8RowGroup - 1) / kInt8RowGroup * kInt8RowGroup;
}

bool int8_wide_activations(ggml_type type) {
    // The AVX-512 body reads Q8_0's activations in bytes, as the other types'.
    return type == GGML_TYPE_Q8_0 && active_isa() != Isa::avx512;
}

bool int8_half_sums(ggml_type type) {
    bool halves = false;
    with_quant_type(type, [&](auto t) { halves = quant_halves(decltype(t)::value); });
    return halves;
}

// Each block of 32 needs two floats (scale and sum), or four when the halves' sums are kept. Six
// rows of k = 64 take 768 + 96 = 864 bytes with 16-bit values, and 384 + 192 = 576 in bytes with
// halves.
size_t int8_rows_bytes(int64_t rows, int64_t k, ggml_type type) {
    const int64_t sums = (int8_half_sums(type) ? 4 : 2) * rows * (k / kQuantBlock);
    return static_cast<size_t>(rows * k * (int8_wide_activations(type) ? 2 : 1) + sums * 4);
}

// The order is values, scales, sums, then halves. `rows` must be the count used for sizing, since
// it places every later array: six 16-bit rows of k = 64 put scale at byte 768 and sum at 816.
// With k a multiple of 32 the floats stay aligned if base is.
Int8Rows int8_rows(uint8_t* base, int64_t rows, int64_t k, ggml_type type) {
    const bool wide = int8_wide_activations(type);
    Int8Rows   out;
    if (wide) {
        out.q = reinterpret_cast<int16_t*>(base);
    } else {
        out.bytes = reinterpret_cast<int8_t*>(base);
    }
    out.scale = reinterpret_cast<float*>(base + rows * k * (wide ? 2 : 1));
    out.sum   = out.scale + rows * (k / kQuantBlock);
    if (int8_half_sums(type)) {
        out.half = out.sum + rows * (k / kQuantBlock);
    }
    return out;
}

// Returns a view into the same storage, starting at row `first`. Null pointers stay null because
// the bodies test them to tell which arrays exist.
Int8Rows int8_rows_from(const Int8Rows& rows, int64_t k, int64_t first) {
    const int64_t kb = k / kQuantBlock;
    return Int8Rows{rows.q != nullptr ? rows.q + first * k : nullptr,
                    rows.bytes != nullptr ? rows.bytes + first * k : nullptr, rows.scale + first * kb,
                    rows.sum + first * kb, rows.half != nullptr ? rows.half + first * 2 * kb : nullptr};
}

void quantize_rows(const float* x, int64_t ldx, int64_t rows, int64_t k, const Int8Rows& out) {
    // AVX-512 also takes this path; out.q is then null for Q8_0 too, which makes the quantiser
    // write bytes.
    if (avx2_active()) {
        avx2::quantize_rows(x, ldx, rows, k, out);
    } else {
        portable_quantize(x, ldx, rows, k, out);
    }
}

size_t int8_product_scratch_bytes(int64_t n) {
    // Per group of sixteen weight rows and block of 32 of the width: the
    // values (at most 16 bits each), then sixteen scales and sixteen offsets.
    const int64_t groups = std::min(kPackedRows, (n + 15) / 16 * 16) / 16;
    // Sized for the widest AVX2 layout, 1152 bytes per block of 32; byte values with factors and
    // two sets of offsets need only 832. Rows beyond kPackedRows reuse the space.
    return static_cast<size_t>(groups * (kPackedWidth / kQuantBlock) * (16 * kQuantBlock * 2 + 2 * 16 * 4));
}

void int8_product(ggml_type type, const uint8_t* w, size_t w_row, int64_t n, int64_t k, const Int8Rows& x,
                  int64_t m, float* y, int64_t ldy, void* scratch) {
    // This test must come first, because avx2_active is also true under AVX-512 and the AVX2 body
    // would look for Q8_0 activations in x.q, which is null there.
    if (active_isa() == Isa::avx512) {
        avx512::int8_product(type, w, w_row, n, k, x, m, y, ldy, scratch);
        return;
    }
    if (avx2_active()) {
        avx2::int8_product(type, w, w_row, n, k, x, m, y, ldy, scratch);
        return;
    }
    // The portable loops decode each weight block where it is used, so scratch is not needed here.
    with_quant_type(type, [&](auto t) { portable_product<decltype(t)::value>(w, w_row, n, k, x, m, y, ldy); });
}

} // namespace vx_cpu
