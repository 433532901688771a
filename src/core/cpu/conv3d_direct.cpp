// Direct sums of the CPU's 3-D convolution kernel for kernels 3x3 in space
// with stride 1 there and at most four output channels.

#include "core/cpu/conv3d_ways.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace vx_cpu::conv3d {

namespace {

// ---- 3x3 in space, stride 1, at most four output channels: direct sums -----------------
//
// A product one to four rows tall would run far below speed: each output
// pixel instead sums its terms in vector registers, sixteen pixels of a row
// for each output channel at a time. A work item is a band of output rows of
// every frame of one image, input channels in blocks whose rows stay in
// cache while the frames reuse them (partial sums go through the output
// between blocks). Each output sums its terms in the same order whatever the
// thread count.

constexpr int64_t kDirectChannels = 8;  // input channels of a block
constexpr int64_t kDirectRows     = 4;  // output rows of a work item, in every frame

struct DirectJob {
    Geometry             g;
    const ggml_tensor*   x       = nullptr;
    const float*         weights = nullptr; // [OC][C·KD·9]
    float*               out     = nullptr;
    int                  threads = 0;
    std::atomic<int64_t> next{0};
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Adds, for N output channels, the terms of `count` input rows into the
// output rows out[o]: row r holds one input row (nullptr: all padding) and
// meets the three kernel values w[o·ws + 3·r ...]; output pixel x reads row
// values x + off .. x + off + 2. Pixels [x0, x1) read inside every row. The
// first block of input channels starts each sum from the channel's bias.
template <int N>
inline __attribute__((always_inline)) void direct_row_n(const float* const* rows, int64_t count, const float* w,
                                                        int64_t ws, int64_t width, int64_t iw, int64_t off,
                                                        int64_t x0, int64_t x1, bool first, const float* bias,
                                                        float* const* out) {
    int64_t x = x0;
    // Blocks of sixteen pixels; the last one ends at x1 and keeps only the
    // pixels no block before it took.
    for (int64_t done = x0; done < x1 && x1 - x0 >= 16; done = x) {
        x = std::min(done + 16, x1) - 16;
        F8 acc[N][2];
        for (int o = 0; o < N; ++o) {
            const F8 start = F8{} + bias[o];
            acc[o][0]      = first ? start : load8(out[o] + x);
            acc[o][1]      = first ? start : load8(out[o] + x + 8);
        }
        for (int64_t r = 0; r < count; ++r) {
            if (rows[r] == nullptr) {
                continue;
            }
            const float* s  = rows[r] + x + off;
            const F8     a0 = load8(s), a1 = load8(s + 8);
            const F8     b0 = load8(s + 1), b1 = load8(s + 9);
            const F8     c0 = load8(s + 2), c1 = load8(s + 10);
            for (int o = 0; o < N; ++o) {
                const float* k = w + o * ws + 3 * r;
                acc[o][0] += a0 * k[0];
                acc[o][1] += a1 * k[0];
                acc[o][0] += b0 * k[1];
                acc[o][1] += b1 * k[1];
                acc[o][0] += c0 * k[2];
                acc[o][1] += c1 * k[2];
            }
        }
        for (int o = 0; o < N; ++o) {
            if (x == done) {
                store8(out[o] + x, acc[o][0]);
                store8(out[o] + x + 8, acc[o][1]);
            } else {
                float v[16];
                store8(v, acc[o][0]);
                store8(v + 8, acc[o][1]);
                std::memcpy(out[o] + done, v + (done - x), size_t(x + 16 - done) * sizeof(float));
            }
        }
        x += 16;
    }
    // The rest one pixel at a time, reading inside the rows only.
    for (int64_t px = 0; px < width; ++px) {
        if (px == x0 && x0 < x) {
            px = x - 1;
            continue;
        }
        for (int o = 0; o < N; ++o) {
            float acc = first ? bias[o] : out[o][px];
            for (int64_t r = 0; r < count; ++r) {
                if (rows[r] == nullptr) {
                    continue;
                }
                const float* k = w + o * ws + 3 * r;
                for (int kx = 0; kx < 3; ++kx) {
                    const int64_t ix = px + off + kx;
                    if (ix >= 0 && ix < iw) {
                        acc += rows[r][ix] * k[kx];
                    }
                }
            }
            out[o][px] = acc;
        }
    }
}

#define VX_DIRECT_ROW_BODY                                                                                         \
    switch (n) {                                                                                                       \
    case 1: direct_row_n<1>(rows, count, w, ws, width, iw, off, x0, x1, first, bias, out); break;                      \
    case 2: direct_row_n<2>(rows, count, w, ws, width, iw, off, x0, x1, first, bias, out); break;                      \
    case 3: direct_row_n<3>(rows, count, w, ws, width, iw, off, x0, x1, first, bias, out); break;                      \
    default: direct_row_n<4>(rows, count, w, ws, width, iw, off, x0, x1, first, bias, out); break;                     \
    }

void direct_row_plain(int n, const float* const* rows, int64_t count, const float* w, int64_t ws, int64_t width,
                      int64_t iw, int64_t off, int64_t x0, int64_t x1, bool first, const float* bias,
                      float* const* out) {
    VX_DIRECT_ROW_BODY
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The sums are all multiply-adds: built for AVX2 with FMA too, and picked
// when the processor has both.
__attribute__((target("avx2,fma"))) void direct_row_fma(int n, const float* const* rows, int64_t count,
                                                         const float* w, int64_t ws, int64_t width, int64_t iw,
                                                         int64_t off, int64_t x0, int64_t x1, bool first,
                                                         const float* bias, float* const* out) {
    VX_DIRECT_ROW_BODY
}

void direct_row(int n, const float* const* rows, int64_t count, const float* w, int64_t ws, int64_t width,
                int64_t iw, int64_t off, int64_t x0, int64_t x1, bool first, const float* bias, float* const* out) {
    static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    (fma ? direct_row_fma : direct_row_plain)(n, rows, count, w, ws, width, iw, off, x0, x1, first, bias, out);
}
#else
void direct_row(int n, const float* const* rows, int64_t count, const float* w, int64_t ws, int64_t width,
                int64_t iw, int64_t off, int64_t x0, int64_t x1, bool first, const float* bias, float* const* out) {
    direct_row_plain(n, rows, count, w, ws, width, iw, off, x0, x1, first, bias, out);
}
#endif

#undef VX_DIRECT_ROW_BODY

#pragma GCC diagnostic pop

// Adds the terms of input channels [ic0, ic1) into output row y of frame z
// of image b, for every output channel.
void direct_rows(const DirectJob& job, int64_t b, int64_t z, int64_t y, int64_t ic0, int64_t ic1,
                 const float** rows, const float* w, int64_t count) {
    const Geometry&    g = job.g;
    const ggml_tensor* x = job.x;
    int64_t            r = 0;
    for (int64_t ic = ic0; ic < ic1; ++ic) {
        for (int64_t kz = 0; kz < g.kd; ++kz) {
            const int64_t sz = z * g.s[2] + kz * g.d[2] - g.p[2];
            for (int64_t ky = 0; ky < 3; ++ky, ++r) {
                const int64_t iy = y - g.p[1] + ky;
                rows[r]          = sz < 0 || sz >= g.id || iy < 0 || iy >= g.ih
                                       ? nullptr
                                       : reinterpret_cast<const float*>(static_cast<const char*>(x->data) +
                                                                        sz * x->nb[2] + iy * x->nb[1] +
                                                                        (b * g.c + ic) * x->nb[3]);
            }
        }
    }
    float* out[kDirectMaxOut];
    float  bias[kDirectMaxOut];
    for (int64_t o = 0; o < g.oc; ++o) {
        out[o]  = job.out + ((b * g.oc + o) * g.od + z) * g.oh * g.ow + y * g.ow;
        bias[o] = bias_of(g, o);
    }
    // Output pixels whose three columns lie inside the input.
    const int64_t x0 = std::min(g.ow, int64_t(g.p[0]));
    const int64_t x1 = std::max(x0, std::min(g.ow, g.iw - 2 + g.p[0]));
    direct_row(static_cast<int>(g.oc), rows, count, w, count * 3, g.ow, g.iw, -g.p[0], x0, x1, ic0 == 0, bias, out);
}

void direct(ggml_tensor*, int ith, int, void* user) {
    DirectJob& job = *static_cast<DirectJob*>(user);
    if (ith >= job.threads) {
        return;
    }
    const Geometry&           g      = job.g;
    const int64_t             blocks = (g.oh + kDirectRows - 1) / kDirectRows;
    const int64_t             ws     = g.c * g.kd * 9; // floats of one output channel's kernel
    std::vector<const float*> rows(size_t(kDirectChannels * g.kd * 3));
    std::vector<float>        w(size_t(g.oc * kDirectChannels * g.kd * 9));
    for (int64_t t = job.next.fetch_add(1); t < g.n * blocks; t = job.next.fetch_add(1)) {
        const int64_t yb = t % blocks, b = t / blocks;
        for (int64_t ic0 = 0; ic0 < g.c; ic0 += kDirectChannels) {
            const int64_t ic1   = std::min(g.c, ic0 + kDirectChannels);
            const int64_t count = (ic1 - ic0) * g.kd * 3;
            // The block's kernel values, in the order of the rows below.
            for (int64_t o = 0; o < g.oc; ++o) {
                std::memcpy(w.data() + o * count * 3, job.weights + o * ws + ic0 * g.kd * 9,
                            size_t(count * 3) * sizeof(float));
            }
            for (int64_t z = 0; z < g.od; ++z) {
                for (int64_t y = yb * kDirectRows; y < std::min(g.oh, (yb + 1) * kDirectRows); ++y) {
                    direct_rows(job, b, z, y, ic0, ic1, rows.data(), w.data(), count);
                }
            }
        }
    }
}

} // namespace

ggml_status execute_direct(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                           const Geometry& g, int threads) {
    DirectJob job;
    job.g       = g;
    job.x       = node->src[1];
    job.threads = threads;
    const ggml_tensor* w = node->src[0];
    StepMemory         memory;
    if (!memory.reserve(node, size_t(g.oc * g.k) * sizeof(float))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.out = memory.out();
    if (w->type == GGML_TYPE_F32) {
        job.weights = static_cast<const float*>(w->data);
    } else {
        ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(w->data), reinterpret_cast<float*>(memory.data()),
                              g.oc * g.k);
        job.weights = reinterpret_cast<const float*>(memory.data());
    }
    const ggml_status status = run(ctx->backend, node, direct, &job);
    if (status == GGML_STATUS_SUCCESS) {
        memory.finish();
    }
    return status;
}

} // namespace vx_cpu::conv3d
