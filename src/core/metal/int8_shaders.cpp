// Shader sources of the Metal int8 kernels, compiled by the Metal back-end at
// registration. They follow the CPU kernels' arithmetic: the rotation is the
// same 4-point butterfly, quantisation rounds half to even and clamps to
// [-127, 127], and integer products are summed exactly (16-bit floats hold
// 8-bit values exactly; each 256-term chunk fits F32's exact integer range)
// with wrapping 32-bit additions between chunks.

#include "core/metal/int8.h"

// Holds the GPU half of the int8 linear step as two Metal Shading Language texts. In the first,
// one kernel rotates F32 rows in blocks, one turns each row into signed bytes plus a scale, and
// one multiplies those bytes by the weight bytes and turns the integer sums back into floats. The
// second text offers another multiply with the same bindings and output. The multiplies read the
// row scales as a buffer of their own, while the quantiser writes them behind the bytes in its one
// output buffer. The parameter structs repeat those of the C++ header, so field order and sizes
// must change in all places together.
const char* const vx_metal_i8_source = R"MSL(
#include <metal_stdlib>
using namespace metal;

struct QuantParams {
    uint  k;
    uint  rows;
    uint  group;
    uint  unused;
    ulong scale_offset;
};

struct MatParams {
    uint k;
    uint n;
    uint rows;
    uint flags; // bit 0: weight scales, bit 1: bias
};

// One threadgroup rotates one block of `group` values, one thread per value.
kernel void vx_i8_rotate(device const float*   src [[buffer(0)]],
                         device float*         dst [[buffer(1)]],
                         constant QuantParams& p   [[buffer(2)]],
                         uint block [[threadgroup_position_in_grid]],
                         uint tid   [[thread_position_in_threadgroup]]) {
    threadgroup float slots[256];
    const ulong base = ulong(block) * p.group;
    slots[tid] = src[base + tid] * rsqrt(float(p.group));
    for (uint s = 1; s < p.group; s *= 4) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
        const uint  index = (tid / (4 * s)) * (4 * s) + tid % s;
        const float a     = slots[index];
        const float b     = slots[index + s];
        const float c     = slots[index + 2 * s];
        const float d     = slots[index + 3 * s];
        float       r;
        switch ((tid / s) % 4) {
        case 0:  r = a + b + c - d; break;
        case 1:  r = a + b - c + d; break;
        case 2:  r = a - b + c + d; break;
        default: r = -a + b + c + d; break;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        slots[tid] = r;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    dst[base + tid] = slots[tid];
}

// One threadgroup of 256 threads quantises one row and writes its scale.
kernel void vx_i8_quantize(device const float*   src [[buffer(0)]],
                           device char*          dst [[buffer(1)]],
                           constant QuantParams& p   [[buffer(2)]],
                           uint row  [[threadgroup_position_in_grid]],
                           uint tid  [[thread_position_in_threadgroup]],
                           uint lane [[thread_index_in_simdgroup]],
                           uint sg   [[simdgroup_index_in_threadgroup]]) {
    threadgroup float partial[8];
    device const float* x = src + ulong(row) * p.k;
    float m = 0.0f;
    for (uint i = tid; i < p.k; i += 256) {
        m = max(m, fabs(x[i]));
    }
    m = simd_max(m);
    if (lane == 0 && sg < 8) {
        partial[sg] = m;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float amax = 0.0f;
    for (uint i = 0; i < 8; ++i) {
        amax = max(amax, partial[i]);
    }
    const float scale   = amax / 127.0f;
    const float inverse = scale == 0.0f ? 0.0f : 1.0f / scale;
    const bool  divide  = isinf(inverse); // a tiny scale: 0 * inf would not be 0
    device char* q = dst + ulong(row) * p.k;
    for (uint i = tid; i < p.k; i += 256) {
        q[i] = char(clamp(rint(divide ? x[i] / scale : x[i] * inverse), -127.0f, 127.0f));
    }
    if (tid == 0) {
        *(device float*)(dst + p.scale_offset + 4ul * row) = scale;
    }
}

// A 32 x 32 tile of the output per threadgroup: 4 SIMD groups, each owning a
// 16 x 16 quarter as four 8 x 8 matrices. K runs in chunks of 256 made of
// 32-wide slices staged as half floats.
kernel void vx_i8_multiply(device const char*  weight        [[buffer(0)]],
                           device const char*  input         [[buffer(1)]],
                           device const float* row_scales    [[buffer(2)]],
                           device const float* weight_scales [[buffer(3)]],
                           device const float* bias          [[buffer(4)]],
                           device float*       out           [[buffer(5)]],
                           constant MatParams& p             [[buffer(6)]],
                           uint2 tg  [[threadgroup_position_in_grid]],
                           uint  tid [[thread_index_in_threadgroup]],
                           uint  sg  [[simdgroup_index_in_threadgroup]]) {
    threadgroup half  as[32 * 32]; // [row][k]
    threadgroup half  ws[32 * 32]; // [channel][k]
    threadgroup float cs[32 * 32]; // [row][channel]

    const uint row0 = tg.y * 32;
    const uint col0 = tg.x * 32;
    const uint qr   = sg / 2; // quarter row
    const uint qc   = sg % 2; // quarter column

    uint sums[8];
    for (uint e = 0; e < 8; ++e) {
        sums[e] = 0;
    }

    for (uint k0 = 0; k0 < p.k; k0 += 256) {
        simdgroup_float8x8 acc[2][2];
        for (uint i = 0; i < 2; ++i) {
            for (uint j = 0; j < 2; ++j) {
                acc[i][j] = simdgroup_float8x8(0.0f);
            }
        }
        for (uint ks = k0; ks < min(k0 + 256, p.k); ks += 32) {
            for (uint e = 0; e < 8; ++e) {
                const uint idx = tid + 128 * e;
                const uint r   = idx / 32;
                const uint kk  = idx % 32;
                const uint k   = ks + kk;
                as[idx] = (row0 + r < p.rows && k < p.k) ? half(input[ulong(row0 + r) * p.k + k]) : half(0.0h);
                ws[idx] = (col0 + r < p.n && k < p.k) ? half(weight[ulong(col0 + r) * p.k + k]) : half(0.0h);
            }
            threadgroup_barrier(mem_flags::mem_threadgroup);
            for (uint kk = 0; kk < 32; kk += 8) {
                for (uint i = 0; i < 2; ++i) {
                    simdgroup_half8x8 a;
                    simdgroup_load(a, as + (16 * qr + 8 * i) * 32 + kk, 32);
                    for (uint j = 0; j < 2; ++j) {
                        simdgroup_half8x8 b;
                        simdgroup_load(b, ws + (16 * qc + 8 * j) * 32 + kk, 32, ulong2(0, 0), true);
                        simdgroup_multiply_accumulate(acc[i][j], a, b, acc[i][j]);
                    }
                }
            }
            threadgroup_barrier(mem_flags::mem_threadgroup);
        }
        for (uint i = 0; i < 2; ++i) {
            for (uint j = 0; j < 2; ++j) {
                simdgroup_store(acc[i][j], cs + (16 * qr + 8 * i) * 32 + 16 * qc + 8 * j, 32);
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        for (uint e = 0; e < 8; ++e) {
            sums[e] += uint(int(cs[tid + 128 * e]));
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }

    for (uint e = 0; e < 8; ++e) {
        const uint idx = tid + 128 * e;
        const uint row = row0 + idx / 32;
        const uint col = col0 + idx % 32;
        if (row < p.rows && col < p.n) {
            float v = float(int(sums[e])) * row_scales[row];
            if (p.flags & 1u) {
                v = v * weight_scales[col];
            }
            if (p.flags & 2u) {
                v = v + bias[col];
            }
            out[ulong(row) * p.n + col] = v;
        }
    }
}
)MSL";

// Here the products are accumulated as 32-bit integers, so a chunk may be 1024 long without the
// float limit of the other multiply; K = 2500 runs as 1024, 1024 and 452. The multiply mode
// overwrites the tile on each run, which is why every thread adds its eight cells to private sums
// before the next chunk. The sums are unsigned so that overflow wraps, and the cast to int
// restores the sign before scaling. Weight scales and bias are read only when their flag bit is
// set, while the row scale applies to every cell.
const char* const vx_metal_i8_mpp_source = R"MSL(
#include <metal_stdlib>
#include <metal_tensor>
#include <MetalPerformancePrimitives/MetalPerformancePrimitives.h>
using namespace metal;
using namespace mpp::tensor_ops;

struct MatParams {
    uint k;
    uint n;
    uint rows;
    uint flags; // bit 0: weight scales, bit 1: bias
};

// The same tiles, bindings and epilogue as vx_i8_multiply; the products come
// from the tensor operations' 2-D matrix multiply (weight transposed) over K
// chunks of 1024, added with wrapping 32-bit arithmetic.
kernel void vx_i8_multiply_mpp(device const char*  weight        [[buffer(0)]],
                               device const char*  input         [[buffer(1)]],
                               device const float* row_scales    [[buffer(2)]],
                               device const float* weight_scales [[buffer(3)]],
                               device const float* bias          [[buffer(4)]],
                               device float*       out           [[buffer(5)]],
                               constant MatParams& p             [[buffer(6)]],
                               uint2 tg  [[threadgroup_position_in_grid]],
                               uint  tid [[thread_index_in_threadgroup]]) {
    threadgroup int cs[32 * 32]; // [row][channel]

    const uint row0 = tg.y * 32;
    const uint col0 = tg.x * 32;
    const int  rows = int(min(32u, p.rows - row0));
    const int  cols = int(min(32u, p.n - col0));

    constexpr auto desc =
        matmul2d_descriptor(32, 32, dynamic_extent, false, true, false, matmul2d_descriptor::mode::multiply);
    matmul2d<desc, execution_simdgroups<4>> mm;

    auto tc = tensor<threadgroup int, dextents<int32_t, 2>, tensor_inline>(cs, dextents<int32_t, 2>(32, 32));

    uint sums[8];
    for (uint e = 0; e < 8; ++e) {
        sums[e] = 0;
    }

    for (uint k0 = 0; k0 < p.k; k0 += 1024) {
        const int kn = int(min(1024u, p.k - k0));
        // Rows of the input and channels of the weight over this chunk of K;
        // the extents keep the multiply inside the matrices.
        auto ta = tensor<device char, dextents<int32_t, 2>, tensor_inline>(
            (device char*)input + ulong(row0) * p.k + k0, dextents<int32_t, 2>(kn, rows), array<int, 2>({1, int(p.k)}));
        auto tw = tensor<device char, dextents<int32_t, 2>, tensor_inline>(
            (device char*)weight + ulong(col0) * p.k + k0, dextents<int32_t, 2>(kn, cols), array<int, 2>({1, int(p.k)}));
        mm.run(ta, tw, tc);
        threadgroup_barrier(mem_flags::mem_threadgroup);
        for (uint e = 0; e < 8; ++e) {
            sums[e] += uint(cs[tid + 128 * e]);
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }

    for (uint e = 0; e < 8; ++e) {
        const uint idx = tid + 128 * e;
        const uint row = row0 + idx / 32;
        const uint col = col0 + idx % 32;
        if (row < p.rows && col < p.n) {
            float v = float(int(sums[e])) * row_scales[row];
            if (p.flags & 1u) {
                v = v * weight_scales[col];
            }
            if (p.flags & 2u) {
                v = v + bias[col];
            }
            out[ulong(row) * p.n + col] = v;
        }
    }
}
)MSL";
