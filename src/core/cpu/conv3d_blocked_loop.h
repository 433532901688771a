// The loop of the blocked direct sums (conv3d_blocked.h), written once for
// any vector width. Include it inside a source file's instruction-set
// section; it takes a vector type V with V::width, V::reg, load(p) and
// store(p, v) of whole unaligned vectors, set1(f) and fma(a, b, c) = a*b + c.
// Each output sums its terms in one order (pairs, then kernel rows, then
// columns) whatever the block, the segment or the thread.
#pragma once

#include "core/cpu/conv3d_blocked.h"

#include <algorithm>
#include <cstring>

namespace vx_cpu::conv3d {
namespace {

// Outputs [x, x + count) of output row r, count at most PV vectors.
template <class V, int CH, int PV>
inline void blocked_segment(const BlockedRows& a, int64_t r, int64_t x, int64_t count) {
    using R               = typename V::reg;
    constexpr int64_t seg = int64_t(V::width) * PV;
    R                 acc[CH][PV];
    for (int o = 0; o < CH; ++o) {
        float* y = a.out[o] != nullptr ? a.out[o] + r * a.ld + x : nullptr;
        if (a.first || y == nullptr) {
            const R start = V::set1(a.first ? a.bias[o] : 0.0f);
            for (int p = 0; p < PV; ++p) {
                acc[o][p] = start;
            }
        } else if (count == seg) {
            for (int p = 0; p < PV; ++p) {
                acc[o][p] = V::load(y + p * V::width);
            }
        } else {
            float part[seg] = {};
            std::memcpy(part, y, size_t(count) * sizeof(float));
            for (int p = 0; p < PV; ++p) {
                acc[o][p] = V::load(part + p * V::width);
            }
        }
    }
    const float* w = a.w;
    for (int64_t k = 0; k < a.pairs; ++k) {
        const float* row = a.band + (k * a.band_rows + r) * a.stride + x;
        for (int ky = 0; ky < 3; ++ky, row += a.stride) {
            for (int kx = 0; kx < 3; ++kx, w += CH) {
                R in[PV];
                for (int p = 0; p < PV; ++p) {
                    in[p] = V::load(row + kx + p * V::width);
                }
                for (int o = 0; o < CH; ++o) {
                    const R wo = V::set1(w[o]);
                    for (int p = 0; p < PV; ++p) {
                        acc[o][p] = V::fma(in[p], wo, acc[o][p]);
                    }
                }
            }
        }
    }
    for (int o = 0; o < CH; ++o) {
        if (a.out[o] == nullptr) {
            continue;
        }
        float* y = a.out[o] + r * a.ld + x;
        if (count == seg) {
            for (int p = 0; p < PV; ++p) {
                V::store(y + p * V::width, acc[o][p]);
            }
        } else {
            float part[seg];
            for (int p = 0; p < PV; ++p) {
                V::store(part + p * V::width, acc[o][p]);
            }
            std::memcpy(y, part, size_t(count) * sizeof(float));
        }
    }
}

// The row's vectors cut into as few segments of at most PV vectors as hold
// them, of sizes as even as can be (64 pixels are two segments of 32, not
// 48 and a narrow 16).
template <class V, int CH, int PV>
void blocked_rows_loop(const BlockedRows& a) {
    static_assert(PV >= 1 && PV <= 4);
    const int64_t vectors  = (a.width + V::width - 1) / V::width;
    const int64_t segments = (vectors + PV - 1) / PV;
    for (int64_t r = 0; r < a.rows; ++r) {
        int64_t x = 0;
        for (int64_t i = 0; i < segments; ++i) {
            const int     n     = static_cast<int>(vectors / segments + (i < vectors % segments ? 1 : 0));
            const int64_t count = std::min(int64_t(n) * V::width, a.width - x);
            switch (n) {
            case 1: blocked_segment<V, CH, 1>(a, r, x, count); break;
            case 2: blocked_segment<V, CH, (PV >= 2 ? 2 : 1)>(a, r, x, count); break;
            case 3: blocked_segment<V, CH, (PV >= 3 ? 3 : 1)>(a, r, x, count); break;
            default: blocked_segment<V, CH, PV>(a, r, x, count); break;
            }
            x += count;
        }
    }
}

} // namespace
} // namespace vx_cpu::conv3d
