// 3-D convolution on the CPU: the kernel's entry points, which way takes a
// node (conv3d_ways.h: direct sums, Winograd products in space or in time,
// products on the input frames), and the way for every other kernel shape:
// tiled products of an unfolded panel. Thread t takes a tile of the output
// (a run of output rows of one frame, for a block of output channels),
// unfolds the input it reads into its own panel (one panel row per input
// channel and kernel offset, one column per output pixel), a block of input
// channels at a time, and adds the kernel block times the panel into the
// output with a single-threaded OpenBLAS product. The kernel
// [KW, KH, KD, C·OC] is already the row-major [OC, C·KD·KH·KW] matrix of that
// product.

#include "core/cpu/conv3d.h"

#include "core/cpu/conv3d_ways.h"
#include "core/cpu/product_packed.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace vx_cpu {

using namespace conv3d;

namespace {

// Output pixels of a tile the planner aims at: wide enough for the packed
// product to run at full speed.
constexpr int64_t kTargetPixels = 512;
// Tiles stop being cut below this many pixels.
constexpr int64_t kMinPixels = 128;
// Floats of one thread's panel when it holds more than one input channel.
constexpr int64_t kPanelFloats = int64_t(1) << 19;

struct Plan {
    int64_t rows      = 1; // output rows of a tile
    int64_t row_tiles = 1; // tiles per output frame
    int64_t oc_blocks = 1; // blocks of output channels
    int64_t channels  = 1; // input channels per panel
    int64_t panel     = 0; // floats of one panel
};

Plan plan_tiles(const Geometry& g) {
    Plan          p;
    const int64_t wanted = 3 * int64_t(kPlanThreads);
    p.rows               = std::clamp<int64_t>((kTargetPixels + g.ow - 1) / g.ow, 1, g.oh);
    const auto tiles     = [&] { return g.n * g.od * ((g.oh + p.rows - 1) / p.rows); };
    while (tiles() < wanted && p.rows > 1 && p.rows * g.ow > kMinPixels) {
        p.rows = (p.rows + 1) / 2;
    }
    p.row_tiles = (g.oh + p.rows - 1) / p.rows;
    if (tiles() < wanted) {
        p.oc_blocks = std::clamp<int64_t>((wanted + tiles() - 1) / tiles(), 1, std::max<int64_t>(1, g.oc / kMinChannels));
    }
    // The channels of a panel follow from the widest tile, not the thread
    // count: every output sums its terms in the same order on any machine.
    const int64_t widest = std::clamp<int64_t>((kTargetPixels + g.ow - 1) / g.ow, 1, g.oh) * g.ow;
    p.channels           = std::clamp<int64_t>(kPanelFloats / (g.kvol * widest), 1, g.c);
    p.panel              = p.channels * g.kvol * p.rows * g.ow;
    return p;
}

struct ConvJob {
    Geometry             g;
    Plan                 plan;
    const ggml_tensor*   w       = nullptr;
    const ggml_tensor*   x       = nullptr;
    const float*         weights = nullptr; // [OC, K] row-major
    float*               out     = nullptr; // packed [OW, OH, OD, OC·N]
    float*               panels  = nullptr; // one per thread
    int                  threads = 0;
    std::atomic<int64_t> next{0};
};

void count_threads(ggml_tensor*, int ith, int nth, void* user) {
    if (ith == 0) {
        *static_cast<int*>(user) = nth;
    }
}

struct Widen {
    const ggml_fp16_t* from;
    float*             to;
    int64_t            count;
};

void widen(ggml_tensor*, int ith, int nth, void* user) {
    const Widen& job   = *static_cast<const Widen*>(user);
    int64_t      begin = 0, end = 0;
    thread_range(job.count, ith, nth, &begin, &end);
    if (end > begin) {
        ggml_cpu_fp16_to_fp32(job.from + begin, job.to + begin, end - begin);
    }
}

// One panel row: the input values that kernel offset (kx, ky, kz) of input
// channel `ic` meets at the output pixels of rows [y0, y1) of output frame z.
void fill_row(const ConvJob& job, int64_t b, int64_t ic, int64_t z, int64_t kx, int64_t ky, int64_t kz, int64_t y0,
              int64_t y1, float* dst) {
    const Geometry& g      = job.g;
    const int64_t   pixels = (y1 - y0) * g.ow;
    const int64_t   sz     = z * g.s[2] + kz * g.d[2] - g.p[2];
    if (sz < 0 || sz >= g.id) {
        std::fill(dst, dst + pixels, 0.0f);
        return;
    }
    const ggml_tensor* x     = job.x;
    const auto*        plane = static_cast<const char*>(x->data) + sz * x->nb[2] + (b * g.c + ic) * x->nb[3];
    // Output column ox reads input column ox·s0 + off, inside for ox in [lo, hi).
    const int64_t off = kx * g.d[0] - g.p[0];
    const int64_t lo  = std::min(g.ow, off >= 0 ? int64_t(0) : (-off + g.s[0] - 1) / g.s[0]);
    const int64_t hi  = std::max(lo, std::min(g.ow, g.iw - 1 - off < 0 ? int64_t(0) : (g.iw - 1 - off) / g.s[0] + 1));
    for (int64_t y = y0; y < y1; ++y, dst += g.ow) {
        const int64_t sy = y * g.s[1] + ky * g.d[1] - g.p[1];
        if (sy < 0 || sy >= g.ih) {
            std::fill(dst, dst + g.ow, 0.0f);
            continue;
        }
        const auto* src = reinterpret_cast<const float*>(plane + sy * x->nb[1]);
        std::fill(dst, dst + lo, 0.0f);
        if (g.s[0] == 1) {
            std::memcpy(dst + lo, src + lo + off, size_t(hi - lo) * sizeof(float));
        } else {
            for (int64_t ox = lo; ox < hi; ++ox) {
                dst[ox] = src[ox * g.s[0] + off];
            }
        }
        std::fill(dst + hi, dst + g.ow, 0.0f);
    }
}

void convolve(ggml_tensor*, int ith, int nth, void* user) {
    ConvJob& job = *static_cast<ConvJob*>(user);
    if (ith >= job.threads) {
        return;
    }
    (void) nth;
    const Geometry& g     = job.g;
    const Plan&     p     = job.plan;
    float*          panel = job.panels + ith * p.panel;
    const int64_t   frame = g.oh * g.ow;
    const int64_t   ldc   = g.od * frame;
    const int64_t   tiles = g.n * g.od * p.row_tiles * p.oc_blocks;
    for (int64_t t = job.next.fetch_add(1); t < tiles; t = job.next.fetch_add(1)) {
        const int64_t ob = t % p.oc_blocks;
        const int64_t rb = t / p.oc_blocks % p.row_tiles;
        const int64_t z  = t / p.oc_blocks / p.row_tiles % g.od;
        const int64_t b  = t / p.oc_blocks / p.row_tiles / g.od;
        const int64_t y0 = rb * p.rows, y1 = std::min(g.oh, y0 + p.rows);
        const int64_t pixels = (y1 - y0) * g.ow;
        int64_t       oc0 = 0, oc1 = 0;
        thread_range(g.oc, static_cast<int>(ob), static_cast<int>(p.oc_blocks), &oc0, &oc1);
        float* c = job.out + (b * g.oc + oc0) * ldc + z * frame + y0 * g.ow;
        for (int64_t ic0 = 0; ic0 < g.c; ic0 += p.channels) {
            const int64_t ic1 = std::min(g.c, ic0 + p.channels);
            float*        row = panel;
            for (int64_t ic = ic0; ic < ic1; ++ic) {
                for (int64_t kz = 0; kz < g.kd; ++kz) {
                    for (int64_t ky = 0; ky < g.kh; ++ky) {
                        for (int64_t kx = 0; kx < g.kw; ++kx, row += pixels) {
                            fill_row(job, b, ic, z, kx, ky, kz, y0, y1, row);
                        }
                    }
                }
            }
            matrix_product(oc1 - oc0, pixels, (ic1 - ic0) * g.kvol, job.weights + oc0 * g.k + ic0 * g.kvol, g.k, panel,
                           pixels, c, ldc, ic0 != 0);
        }
        for (int64_t o = oc0; o < oc1; ++o) {
            add_bias(g, o, c + (o - oc0) * ldc, pixels);
        }
    }
}

size_t weight_bytes(const Geometry& g, const ggml_tensor* w) {
    return w->type == GGML_TYPE_F32 ? 0 : size_t(g.oc * g.k) * sizeof(float);
}

} // namespace

bool conv_3d_supports(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    VXConv3dAttributes a{};
    if (node == nullptr || node->type != GGML_TYPE_F32 || !vx_ggml_conv_3d_describe(node, &a)) {
        return false;
    }
    const ggml_tensor* w = node->src[0];
    const ggml_tensor* x = node->src[1];
    // The product's shared width and its rows must fit OpenBLAS's int extents.
    const int64_t k = w->ne[0] * w->ne[1] * w->ne[2] * a.in_channels;
    return ggml_is_contiguous(w) && x->nb[0] == sizeof(float) && k < (int64_t(1) << 30) &&
           node->ne[0] * node->ne[1] * node->ne[2] < (int64_t(1) << 30);
}

ggml_status conv_3d_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int, void*, void*) {
    openblas_set_num_threads(1);
    ggml_tensor*            node = nodes[0];
    ggml_ext_cpu_parallel_t run  = cpu_parallel_hook(ctx->backend);
    VXConv3dAttributes      a{};
    if (run == nullptr || !vx_ggml_conv_3d_describe(node, &a)) {
        return GGML_STATUS_FAILED;
    }
    ConvJob job;
    job.g              = geometry(node, a);
    job.w              = node->src[0];
    job.x              = node->src[1];
    ggml_status status = run(ctx->backend, node, count_threads, &job.threads);
    if (status != GGML_STATUS_SUCCESS) {
        return status;
    }
    if (direct_fits(job.g)) {
        return execute_direct(ctx, run, node, job.g, job.threads);
    }
    if (blocked_fits(job.g)) {
        return execute_blocked(ctx, run, node, job.g, job.threads);
    }
    if (winograd4_fits(job.g)) {
        return execute_winograd4(ctx, run, node, job.g, job.threads);
    }
    if (winograd_fits(job.g)) {
        return execute_winograd(ctx, run, node, job.g, job.threads);
    }
    if (time_winograd_fits(job.g, job.x)) {
        return execute_time_winograd(ctx, run, node, job.g, job.threads);
    }
    if (pointwise_fits(job.g, job.x)) {
        return execute_pointwise(ctx, run, node, job.g, job.threads);
    }
    job.plan                 = plan_tiles(job.g);
    const size_t weights     = weight_bytes(job.g, job.w);
    const size_t panels      = size_t(job.threads * job.plan.panel) * sizeof(float);
    StepMemory   memory;
    if (!memory.reserve(node, weights + panels)) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.panels = reinterpret_cast<float*>(memory.data() + weights);
    job.out    = memory.out();
    if (job.w->type == GGML_TYPE_F32) {
        job.weights = static_cast<const float*>(job.w->data);
    } else {
        Widen widen_job{static_cast<const ggml_fp16_t*>(job.w->data), reinterpret_cast<float*>(memory.data()),
                        job.g.oc * job.g.k};
        status = run(ctx->backend, node, widen, &widen_job);
        if (status != GGML_STATUS_SUCCESS) {
            return status;
        }
        job.weights = widen_job.to;
    }
    status = run(ctx->backend, node, convolve, &job);
    if (status == GGML_STATUS_SUCCESS) {
        memory.finish();
    }
    return status;
}

void register_conv_3d(ggml_backend_dev_t device) {
    ggml_ext_kernel_desc d{};
    d.abi_version = GGML_EXT_ABI_VERSION;
    d.name        = "vx.conv_3d.cpu.v1";
    d.op          = GGML_OP_CUSTOM;
    d.custom_op   = vx_ggml_conv_3d_op();
    d.priority    = 100;
    d.supports    = conv_3d_supports;
    d.prepare     = nullptr; // scratch comes from the kernel's own pool
    d.execute     = conv_3d_execute;
    d.release     = nullptr;
    d.user        = nullptr;
    GGML_ASSERT(ggml_ext_register_kernel(device, &d));
    d.name      = "vx.conv_3d_direct.cpu.v1";
    d.op        = GGML_OP_CONV_3D;
    d.custom_op = nullptr;
    GGML_ASSERT(ggml_ext_register_kernel(device, &d));
}

void release_conv_3d_scratch() { conv3d::ScratchPool::instance().release(); }

size_t conv_3d_scratch_kept_bytes() { return conv3d::ScratchPool::instance().kept_bytes(); }

} // namespace vx_cpu
