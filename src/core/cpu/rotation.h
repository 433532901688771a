// Scalar pieces of the int8 arithmetic shared by the kernels and their
// portable inner loops: the group rotation, rounding to a quantised byte and
// the decoding of signed 4-bit weights.
#pragma once

#include <cmath>
#include <cstdint>

namespace vx_cpu {

// Rotates one block of `group` values (1, 4, 16, 64 or 256) in place:
// multiplies by 1/sqrt(group), then applies the 4-point butterfly with strides
// 1, 4, 16, 64 below the group size. Sums are evaluated left to right.
inline void rotate_block(float* v, int group) {
    const float norm = 1.0f / std::sqrt(static_cast<float>(group));
    for (int i = 0; i < group; ++i) {
        v[i] = v[i] * norm;
    }
    for (int s = 1; s < group; s *= 4) {
        for (int span = 0; span < group; span += 4 * s) {
            for (int t = 0; t < s; ++t) {
                float*      p = v + span + t;
                const float a = p[0];
                const float b = p[s];
                const float c = p[2 * s];
                const float d = p[3 * s];
                p[0]          = a + b + c - d;
                p[s]          = a + b - c + d;
                p[2 * s]      = a - b + c + d;
                p[3 * s]      = -a + b + c + d;
            }
        }
    }
}

// Rounds half to even and clamps to [-127, 127]; NaN gives -127, as the
// vector conversions do.
inline int8_t quantize_value(float v) {
    const float r = std::nearbyint(v);
    if (r >= 127.0f) {
        return 127;
    }
    if (r >= -127.0f) {
        return static_cast<int8_t>(r);
    }
    return -127;
}

// A signed (two's complement) 4-bit value.
inline int32_t nibble_value(uint32_t nibble) {
    return static_cast<int32_t>(nibble ^ 8u) - 8;
}

} // namespace vx_cpu
