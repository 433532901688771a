// Products of the CPU's 3-D convolution kernel for kernels 1x1 in space,
// straight on the input frames: Winograd F(4, 3) / F(2, 3) in time for 3x1x1
// kernels with strides 1, else a product per kernel frame.

#include "core/cpu/conv3d_ways.h"
#include "core/cpu/product_packed.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace vx_cpu::conv3d {

namespace {

// ---- 1x1 in space, stride 1, no padding in space: products on the input ----------------
//
// The pixels of an input frame are already the columns of the product: per
// kernel frame, the kernel slice [OC, C] times the frame's [C, pixels] (rows
// one channel apart) adds into the output, with no unfold at all.

// Output pixels of a work tile the planner aims at.
constexpr int64_t kPointPixels = 1024;
// Output channels of a work tile at most: the tile's kernel rows and
// outputs, over a panel of the product's columns, stay in the core's
// second-level cache beside the packed panel.
constexpr int64_t kPointRows = 512;
// The products write a thread's own block, rows this many floats longer
// than the tile: output rows lie a power of two apart for the usual clip
// sizes, and a product writing there keeps evicting its own lines.
constexpr int64_t kPointSkew = 16;

struct PointJob {
    Geometry             g;
    const ggml_tensor*   w       = nullptr;
    const ggml_tensor*   x       = nullptr;
    float*               slices  = nullptr; // [KD][OC][C]
    float*               out     = nullptr;
    float*               results = nullptr; // per thread: [OC block][pixels + kPointSkew]
    int64_t              pixels  = 1;       // of a work tile
    int64_t              blocks  = 1;       // work tiles per output frame
    int64_t              oc_blocks = 1;
    int                  threads = 0;
    std::atomic<int64_t> next{0};
};

void slice_kernel(ggml_tensor*, int ith, int nth, void* user) {
    PointJob&       job   = *static_cast<PointJob*>(user);
    const Geometry& g     = job.g;
    int64_t         begin = 0, end = 0;
    thread_range(g.oc * g.c, ith, nth, &begin, &end);
    if (g.kd == 1 && end > begin) { // the kernel is the slice
        if (job.w->type == GGML_TYPE_F32) {
            std::memcpy(job.slices + begin, static_cast<const float*>(job.w->data) + begin,
                        size_t(end - begin) * sizeof(float));
        } else {
            ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(job.w->data) + begin, job.slices + begin,
                                  end - begin);
        }
        return;
    }
    for (int64_t i = begin; i < end; ++i) { // i = o·C + ic
        for (int64_t kz = 0; kz < g.kd; ++kz) {
            job.slices[kz * g.oc * g.c + i] = weight_at(job.w, i * g.kd + kz);
        }
    }
}

void pointwise(ggml_tensor*, int ith, int, void* user) {
    PointJob& job = *static_cast<PointJob*>(user);
    if (ith >= job.threads) {
        return;
    }
    const Geometry&    g     = job.g;
    const ggml_tensor* x     = job.x;
    const int64_t      frame = g.oh * g.ow;
    const int64_t      ldc   = g.od * frame;
    const int64_t      total = g.n * g.od * job.blocks * job.oc_blocks;
    for (int64_t t = job.next.fetch_add(1); t < total; t = job.next.fetch_add(1)) {
        const int64_t ob = t % job.oc_blocks;
        const int64_t pb = t / job.oc_blocks % job.blocks;
        const int64_t z  = t / job.oc_blocks / job.blocks % g.od;
        const int64_t b  = t / job.oc_blocks / job.blocks / g.od;
        const int64_t p0 = pb * job.pixels, count = std::min(job.pixels, frame - p0);
        int64_t       oc0 = 0, oc1 = 0;
        thread_range(g.oc, static_cast<int>(ob), static_cast<int>(job.oc_blocks), &oc0, &oc1);
        float*        c     = job.out + (b * g.oc + oc0) * ldc + z * frame + p0;
        const int64_t ldr   = job.pixels + kPointSkew;
        float*        r     = job.results + ith * ((g.oc + job.oc_blocks - 1) / job.oc_blocks) * ldr;
        bool          first = true;
        for (int64_t kz = 0; kz < g.kd; ++kz) {
            const int64_t sz = z * g.s[2] + kz * g.d[2] - g.p[2];
            if (sz < 0 || sz >= g.id) {
                continue;
            }
            const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + sz * x->nb[2] +
                                                            b * g.c * x->nb[3]) + p0;
            matrix_product(oc1 - oc0, count, g.c, job.slices + (kz * g.oc + oc0) * g.c, g.c, in,
                           x->nb[3] / sizeof(float), r, ldr, !first);
            first = false;
        }
        for (int64_t o = 0; o < oc1 - oc0; ++o) {
            if (first) { // every kernel frame in the time padding
                std::fill(c + o * ldc, c + o * ldc + count, bias_of(g, oc0 + o));
            } else {
                put_outputs(g, oc0 + o, r + o * ldr, count, c + o * ldc);
            }
        }
    }
}

// Pixels of a work tile and blocks of output channels.
void plan_pointwise(const Geometry& g, int64_t* pixels, int64_t* oc_blocks) {
    const int64_t frame = g.oh * g.ow;
    const int64_t want  = 3 * int64_t(kPlanThreads);
    *pixels             = std::min(frame, kPointPixels);
    const auto work     = [&] { return g.n * g.od * ((frame + *pixels - 1) / *pixels); };
    while (work() < want && *pixels > 256) {
        *pixels = (*pixels + 1) / 2;
    }
    *oc_blocks = std::clamp<int64_t>(std::max((want + work() - 1) / work(), (g.oc + kPointRows - 1) / kPointRows), 1,
                                     std::max<int64_t>(1, g.oc / kMinChannels));
}

size_t point_result_bytes(const Geometry& g, int64_t pixels, int64_t oc_blocks, int threads) {
    return size_t(threads * ((g.oc + oc_blocks - 1) / oc_blocks) * (pixels + kPointSkew)) * sizeof(float);
}

// ---- 3x1x1, strides 1: Winograd F(4, 3) and F(2, 3) in time -----------------------------
//
// A kernel of three frames over pixels it does not mix: output frames come in
// blocks of four (six transform points, six products instead of twelve), a
// last block of one or two in a block of two (four points instead of six).
// Per block of frames, in chunks of pixels, in three passes over the
// threads: the threads transform the chunk's input frames channel by channel
// into one array they share; each product takes one transform point for a
// block of output channels, [OC, C] by [C, pixels] over the whole shared
// width; last, each thread brings its output channels back from the points.

// Bytes of one chunk's transformed frames and products.
constexpr int64_t kTimeChunkBytes = int64_t(24) << 20;

struct TimeTransform {
    int   m, n;       // output frames, input frames (points)
    float bt[6][6];   // B^T
    float g[6][3];    // G
    float at[4][6];   // A^T
};

constexpr TimeTransform kTime4 = {4,
                                  6,
                                  {{4, 0, -5, 0, 1, 0},
                                   {0, -4, -4, 1, 1, 0},
                                   {0, 4, -4, -1, 1, 0},
                                   {0, -2, -1, 2, 1, 0},
                                   {0, 2, -1, -2, 1, 0},
                                   {0, 4, 0, -5, 0, 1}},
                                  {{0.25f, 0, 0},
                                   {-1.0f / 6, -1.0f / 6, -1.0f / 6},
                                   {-1.0f / 6, 1.0f / 6, -1.0f / 6},
                                   {1.0f / 24, 1.0f / 12, 1.0f / 6},
                                   {1.0f / 24, -1.0f / 12, 1.0f / 6},
                                   {0, 0, 1}},
                                  {{1, 1, 1, 1, 1, 0}, {0, 1, -1, 2, -2, 0}, {0, 1, 1, 4, 4, 0}, {0, 1, -1, 8, -8, 1}}};
constexpr TimeTransform kTime2 = {2,
                                  4,
                                  {{1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, 1, 0, -1}},
                                  {{1, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0, 0, 1}},
                                  {{1, 1, 1, 0}, {0, 1, -1, -1}}};

struct TimePlan {
    int64_t pixels    = 1; // of a chunk
    int64_t oc_blocks = 1; // of one point's product
    int64_t u4 = 0, u2 = 0; // offsets of each transform's kernel: [points][OC][C]
    int64_t v = 0, mm = 0;  // offsets of the transformed frames [6][C][pixels] and products [6][OC][pixels]
    int64_t floats = 0;
};

TimePlan plan_time(const Geometry& g) {
    const int     threads = kPlanThreads;
    TimePlan      p;
    const int64_t frame = g.oh * g.ow;
    p.pixels = std::min(frame, std::max<int64_t>(64, kTimeChunkBytes / int64_t(sizeof(float) * 6 * (g.c + g.oc))));
    const int64_t chunks = (frame + p.pixels - 1) / p.pixels;
    p.pixels             = (frame + chunks - 1) / chunks;
    const int64_t most_oc = std::max<int64_t>(1, g.oc / kMinChannels);
    double        best    = -1.0;
    for (int64_t ob = 1; ob <= most_oc; ++ob) {
        const int64_t items  = 6 * ob;
        const int64_t rounds = (items + threads - 1) / threads;
        const double  score  = double(items) / double(rounds * threads) / (1.0 + 8.0 / double((g.oc + ob - 1) / ob));
        if (score > best + 1e-3) {
            best        = score;
            p.oc_blocks = ob;
        }
    }
    p.u4     = 0;
    p.u2     = 6 * g.oc * g.c;
    p.v      = p.u2 + 4 * g.oc * g.c;
    p.mm     = p.v + 6 * g.c * p.pixels;
    p.floats = p.mm + 6 * g.oc * p.pixels;
    return p;
}

struct TimeJob {
    Geometry             g;
    TimePlan             plan;
    const ggml_tensor*   w    = nullptr;
    const ggml_tensor*   x    = nullptr;
    float*               base = nullptr; // the plan's floats
    float*               out  = nullptr;
    const TimeTransform* t    = nullptr; // of the current block of frames
    int64_t              b = 0, z0 = 0;  // the block's image and first output frame
    int64_t              p0 = 0, count = 0; // the chunk's pixels
    int                  threads = 0;
    std::atomic<int64_t> next{0};
};

// U_e = G w of one output channel's C kernels of three values for both
// transforms: u + e·step + ic.
VX_CONV_CLONES void transform_time_slices(const float* w, int64_t c, int64_t step, float* u4, float* u2) {
    for (const TimeTransform* t : {&kTime4, &kTime2}) {
        float* u = t == &kTime4 ? u4 : u2;
        for (int e = 0; e < t->n; ++e, u += step) {
            const float g0 = t->g[e][0], g1 = t->g[e][1], g2 = t->g[e][2];
            for (int64_t ic = 0; ic < c; ++ic) {
                u[ic] = g0 * w[3 * ic] + g1 * w[3 * ic + 1] + g2 * w[3 * ic + 2];
            }
        }
    }
}

void transform_time_kernel(ggml_tensor*, int ith, int nth, void* user) {
    TimeJob&        job = *static_cast<TimeJob*>(user);
    const Geometry& g   = job.g;
    int64_t         begin = 0, end = 0;
    thread_range(g.oc, ith, nth, &begin, &end);
    std::vector<float> row(job.w->type == GGML_TYPE_F32 ? 0 : size_t(3 * g.c));
    for (int64_t o = begin; o < end; ++o) {
        const float* w = nullptr;
        if (job.w->type == GGML_TYPE_F32) {
            w = static_cast<const float*>(job.w->data) + o * 3 * g.c;
        } else {
            ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(job.w->data) + o * 3 * g.c, row.data(), 3 * g.c);
            w = row.data();
        }
        transform_time_slices(w, g.c, g.oc * g.c, job.base + job.plan.u4 + o * g.c, job.base + job.plan.u2 + o * g.c);
    }
}

// V_e = sum_j B^T[e][j] of input frame z0 - pad + j over the chunk's pixels.
VX_CONV_CLONES void transform_frames(const float* const* frames, int n, const float (*bt)[6], int64_t count,
                                     int64_t step, float* v) {
    for (int e = 0; e < n; ++e, v += step) {
        std::fill(v, v + count, 0.0f);
        for (int j = 0; j < n; ++j) {
            const float c = bt[e][j];
            if (c == 0.0f || frames[j] == nullptr) {
                continue;
            }
            const float* f = frames[j];
            for (int64_t i = 0; i < count; ++i) {
                v[i] += c * f[i];
            }
        }
    }
}

void time_patches(ggml_tensor*, int ith, int nth, void* user) {
    TimeJob&           job = *static_cast<TimeJob*>(user);
    const Geometry&    g   = job.g;
    const ggml_tensor* x   = job.x;
    int64_t            c0 = 0, c1 = 0;
    thread_range(g.c, ith, nth, &c0, &c1);
    for (int64_t ic = c0; ic < c1; ++ic) {
        const float* frames[6];
        for (int j = 0; j < job.t->n; ++j) {
            const int64_t sz = job.z0 - g.p[2] + j;
            frames[j]        = sz < 0 || sz >= g.id
                                   ? nullptr
                                   : reinterpret_cast<const float*>(static_cast<const char*>(x->data) + sz * x->nb[2] +
                                                                    (job.b * g.c + ic) * x->nb[3]) +
                                  job.p0;
        }
        transform_frames(frames, job.t->n, job.t->bt, job.count, g.c * job.count,
                         job.base + job.plan.v + ic * job.count);
    }
}

void time_products(ggml_tensor*, int ith, int, void* user) {
    TimeJob& job = *static_cast<TimeJob*>(user);
    if (ith >= job.threads) {
        return;
    }
    const Geometry& g = job.g;
    const TimePlan& p = job.plan;
    const float*    u = job.base + (job.t == &kTime4 ? p.u4 : p.u2);
    for (int64_t t = job.next.fetch_add(1); t < job.t->n * p.oc_blocks; t = job.next.fetch_add(1)) {
        const int64_t e = t / p.oc_blocks;
        int64_t       oc0 = 0, oc1 = 0;
        thread_range(g.oc, static_cast<int>(t % p.oc_blocks), static_cast<int>(p.oc_blocks), &oc0, &oc1);
        matrix_product(oc1 - oc0, job.count, g.c, u + (e * g.oc + oc0) * g.c, g.c, job.base + p.v + e * g.c * job.count,
                       job.count, job.base + p.mm + (e * g.oc + oc0) * job.count, job.count, false);
    }
}

// Output frame z0 + r = bias + sum_e A^T[r][e] M_e, the frames inside the output only.
VX_CONV_CLONES void inverse_frames(const float* m, int n, const float (*at)[6], int rows, int64_t count, int64_t step,
                                   float bias, float* const* dst) {
    for (int r = 0; r < rows; ++r) {
        float* y = dst[r];
        std::fill(y, y + count, bias);
        for (int e = 0; e < n; ++e) {
            const float c = at[r][e];
            if (c == 0.0f) {
                continue;
            }
            const float* me = m + e * step;
            for (int64_t i = 0; i < count; ++i) {
                y[i] += c * me[i];
            }
        }
    }
}

void time_inverse(ggml_tensor*, int ith, int nth, void* user) {
    TimeJob&        job   = *static_cast<TimeJob*>(user);
    const Geometry& g     = job.g;
    const int64_t   frame = g.oh * g.ow;
    const int64_t   ldc   = g.od * frame;
    const int       rows  = static_cast<int>(std::min<int64_t>(job.t->m, g.od - job.z0));
    int64_t         oc0 = 0, oc1 = 0;
    thread_range(g.oc, ith, nth, &oc0, &oc1);
    for (int64_t o = oc0; o < oc1; ++o) {
        float* dst[4];
        for (int r = 0; r < rows; ++r) {
            dst[r] = job.out + (job.b * g.oc + o) * ldc + (job.z0 + r) * frame + job.p0;
        }
        inverse_frames(job.base + job.plan.mm + o * job.count, job.t->n, job.t->at, rows, job.count,
                       g.oc * job.count, bias_of(g, o), dst);
    }
}

} // namespace

ggml_status execute_pointwise(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                              const Geometry& g, int threads) {
    PointJob job;
    job.g       = g;
    job.w       = node->src[0];
    job.x       = node->src[1];
    job.threads = threads;
    plan_pointwise(g, &job.pixels, &job.oc_blocks);
    job.blocks = (g.oh * g.ow + job.pixels - 1) / job.pixels;
    const size_t slice_bytes  = size_t(g.kd * g.oc * g.c) * sizeof(float);
    const size_t result_bytes = point_result_bytes(g, job.pixels, job.oc_blocks, threads);
    StepMemory   memory;
    if (!memory.reserve(node, slice_bytes + result_bytes)) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.slices  = reinterpret_cast<float*>(memory.data());
    job.results = reinterpret_cast<float*>(memory.data() + slice_bytes);
    job.out     = memory.out();
    return run_two_passes(ctx, run, node, slice_kernel, pointwise, &job, memory);
}


ggml_status execute_time_winograd(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run,
                                  ggml_tensor* node, const Geometry& g, int threads) {
    TimeJob job;
    job.g       = g;
    job.w       = node->src[0];
    job.x       = node->src[1];
    job.threads = threads;
    job.plan    = plan_time(g);
    StepMemory memory;
    if (!memory.reserve(node, size_t(job.plan.floats) * sizeof(float))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.base           = reinterpret_cast<float*>(memory.data());
    job.out            = memory.out();
    const int64_t frame = g.oh * g.ow;
    ggml_status status = run(ctx->backend, node, transform_time_kernel, &job);
    for (int64_t b = 0; b < g.n; ++b) {
        for (int64_t z0 = 0; z0 < g.od; z0 += job.t->m) {
            // Blocks of four; the last one or two frames make a block of two.
            job.t = g.od - z0 >= 3 ? &kTime4 : &kTime2;
            job.b = b;
            job.z0 = z0;
            for (int64_t p0 = 0; p0 < frame && status == GGML_STATUS_SUCCESS; p0 += job.plan.pixels) {
                job.p0    = p0;
                job.count = std::min(job.plan.pixels, frame - p0);
                job.next  = 0;
                status    = run(ctx->backend, node, time_patches, &job);
                if (status == GGML_STATUS_SUCCESS) {
                    status = run(ctx->backend, node, time_products, &job);
                }
                if (status == GGML_STATUS_SUCCESS) {
                    status = run(ctx->backend, node, time_inverse, &job);
                }
            }
        }
    }
    if (status == GGML_STATUS_SUCCESS) {
        memory.finish();
    }
    return status;
}

} // namespace vx_cpu::conv3d
