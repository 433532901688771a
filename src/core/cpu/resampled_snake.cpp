// CPU kernel of the anti-aliased periodic activation. Every sum is accumulated
// in F32 in tap order, each product and sum rounded on its own.

#include "core/cpu/no_contract.h"

#include "core/cpu/resampled_snake.h"

#include "core/cpu/kernel_bodies.h"
#include "core/cpu/kernel_support.h"
#include "core/graph/ggml_extensions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace vx_cpu {

namespace {

// Output samples of one work item.
constexpr int64_t kChunk = 512;

struct SnakeJob {
    const char*        x     = nullptr;
    size_t             x_row = 0; // bytes between channel rows
    float*             out   = nullptr;
    int64_t            T = 0, C = 0;
    int64_t            half    = 0; // taps of one up-sampling phase: K / 2
    int64_t            kd      = 0; // down-filter taps
    int64_t            pad     = 0; // edge samples replicated before up-sampling: K / 2 - 1
    int64_t            crop    = 0; // up-sampled samples dropped in front: 2·pad + K / 2 - 1
    int64_t            left    = 0; // activated samples replicated in front of the down filter
    std::vector<float> phase[2];    // phase p: up taps p, p + 2, ...
    std::vector<float> down;
    std::vector<float> freq;        // e^alpha per channel
    std::vector<float> denom;       // e^beta + eps per channel
};

// dst[u] = src[clamp(first + Step·u, lo, hi) - lo] for u < n: the runs
// before and after [lo, hi] repeat its edge values, the rest is a plain
// strided copy.
template <int64_t Step>
void gather_clamped(const float* src, int64_t lo, int64_t hi, int64_t first, float* dst, int64_t n) {
    const int64_t head = first >= lo ? 0 : std::min(n, (lo - first + Step - 1) / Step);
    int64_t       tail = n; // first u past hi
    if (first > hi) {
        tail = head;
    } else if (first + Step * (n - 1) > hi) {
        tail = std::max(head, (hi - first) / Step + 1);
    }
    for (int64_t u = 0; u < head; ++u) {
        dst[u] = src[0];
    }
    const int64_t offset = first - lo;
    for (int64_t u = head; u < tail; ++u) {
        dst[u] = src[offset + Step * u];
    }
    for (int64_t u = tail; u < n; ++u) {
        dst[u] = src[hi - lo];
    }
}

// Scratch rows of one thread.
struct Rows {
    std::vector<float>        xe, acc, arg, sine, z, even, odd;
    std::vector<const float*> srcs; // where each filter tap reads
};

// Outputs [t0, t0 + n) of channel c.
void compute_chunk(const SnakeJob& job, int64_t c, int64_t t0, int64_t n, Rows& rows) {
    std::vector<float>&        xe     = rows.xe;
    std::vector<float>&        acc    = rows.acc;
    std::vector<float>&        arg    = rows.arg;
    std::vector<float>&        sine   = rows.sine;
    std::vector<float>&        z      = rows.z;
    std::vector<float>&        even   = rows.even;
    std::vector<float>&        odd    = rows.odd;
    std::vector<const float*>& srcs   = rows.srcs;
    const Bodies&              bodies = active_bodies();
    const float*               x      = reinterpret_cast<const float*>(job.x + c * job.x_row);
    const int64_t              T      = job.T;
    const int64_t              last   = 2 * T - 1;
    const int64_t              h      = job.half;
    const float                a      = job.freq[c];
    const float                d      = job.denom[c];

    // Activated samples [zlo, zhi] feed the down filter; those inside the
    // signal, [mlo, mhi], are computed, the rest repeat its edge samples.
    const int64_t zlo = 2 * t0 - job.left;
    const int64_t zhi = zlo + 2 * n + job.kd - 3;
    const int64_t mlo = std::max<int64_t>(zlo, 0);
    const int64_t mhi = std::min(zhi, last);
    z.resize(mhi - mlo + 1);

    // Up-sampled sample m is 2·Σ_i phase[p][i]·x(b - i) with p the parity of
    // m + crop and b = (m + crop - p) / 2 - pad; x(j) clamps j into the row,
    // which is what replicating the edges before the transposed convolution
    // gives. Samples of one phase are every other m, with consecutive b.
    for (int p = 0; p < 2; ++p) {
        const int64_t m0 = mlo + ((mlo + job.crop - p) & 1);
        if (m0 > mhi) {
            continue;
        }
        const int64_t count = (mhi - m0) / 2 + 1;
        const int64_t b0    = (m0 + job.crop - p) / 2 - job.pad;
        xe.resize(count + h - 1);
        gather_clamped<1>(x, 0, T - 1, b0 - (h - 1), xe.data(), count + h - 1);
        acc.resize(count);
        srcs.resize(h);
        for (int64_t i = 0; i < h; ++i) {
            srcs[i] = xe.data() + (h - 1 - i);
        }
        bodies.fir_row(srcs.data(), job.phase[p].data(), h, acc.data(), count);
        // The activation: v + sin(v·a)² / d with v the up-sampled sample.
        arg.resize(count);
        sine.resize(count);
        for (int64_t b = 0; b < count; ++b) {
            acc[b] = acc[b] * 2.0f;
            arg[b] = acc[b] * a;
        }
        bodies.sine_row(arg.data(), sine.data(), count);
        float* zp = z.data() + (m0 - mlo);
        for (int64_t b = 0; b < count; ++b) {
            zp[2 * b] = acc[b] + (sine[b] * sine[b]) / d;
        }
    }

    // The down filter reads positions zlo + 2t' + k; even and odd positions go
    // to separate arrays so that every tap reads consecutive values.
    const int64_t n_even = n + (job.kd - 1) / 2;
    const int64_t n_odd  = job.kd >= 2 ? n + (job.kd - 2) / 2 : 0;
    even.resize(n_even);
    odd.resize(n_odd);
    gather_clamped<2>(z.data(), mlo, mhi, zlo, even.data(), n_even);
    gather_clamped<2>(z.data(), mlo, mhi, zlo + 1, odd.data(), n_odd);
    acc.resize(n);
    srcs.resize(job.kd);
    for (int64_t k = 0; k < job.kd; ++k) {
        srcs[k] = ((k & 1) != 0 ? odd.data() : even.data()) + k / 2;
    }
    bodies.fir_row(srcs.data(), job.down.data(), job.kd, acc.data(), n);
    std::memcpy(job.out + c * T + t0, acc.data(), n * sizeof(float));
}

void compute(ggml_tensor*, int ith, int nth, void* user) {
    const SnakeJob& job    = *static_cast<const SnakeJob*>(user);
    const int64_t   chunks = (job.T + kChunk - 1) / kChunk;
    int64_t         begin = 0, end = 0;
    thread_range(job.C * chunks, ith, nth, &begin, &end);
    Rows rows;
    for (int64_t item = begin; item < end; ++item) {
        const int64_t c  = item / chunks;
        const int64_t t0 = item % chunks * kChunk;
        compute_chunk(job, c, t0, std::min(kChunk, job.T - t0), rows);
    }
}

std::vector<float> widened(const ggml_tensor* t) {
    std::vector<float> v(ggml_nelements(t));
    if (t->type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), v.data(), static_cast<int64_t>(v.size()));
    } else {
        std::memcpy(v.data(), t->data, v.size() * sizeof(float));
    }
    return v;
}

} // namespace

bool resampled_snake_supports(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    return vx_ggml_resampled_snake_describe(node, nullptr);
}

ggml_status resampled_snake_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int, void*,
                                    void*) {
    ggml_tensor*               node = nodes[0];
    ggml_ext_cpu_parallel_t    run  = cpu_parallel_hook(ctx->backend);
    VXResampledSnakeAttributes attrs{};
    if (run == nullptr || !vx_ggml_resampled_snake_describe(node, &attrs)) {
        return GGML_STATUS_FAILED;
    }
    const ggml_tensor* x = node->src[0];
    SnakeJob           job;
    job.x     = static_cast<const char*>(x->data);
    job.x_row = x->nb[1];
    job.T     = x->ne[0];
    job.C     = x->ne[1];
    const std::vector<float> up = widened(node->src[3]);
    const int64_t            k  = static_cast<int64_t>(up.size());
    job.half                    = k / 2;
    job.pad                     = k / 2 - 1;
    job.crop                    = 2 * job.pad + (k - 2) / 2;
    for (int64_t i = 0; i < k; ++i) {
        job.phase[i % 2].push_back(up[i]);
    }
    job.down = widened(node->src[4]);
    job.kd   = static_cast<int64_t>(job.down.size());
    job.left = job.kd % 2 == 0 ? job.kd / 2 - 1 : job.kd / 2;
    const float* alpha = static_cast<const float*>(node->src[1]->data);
    const float* beta  = static_cast<const float*>(node->src[2]->data);
    for (int64_t c = 0; c < job.C; ++c) {
        job.freq.push_back(std::exp(alpha[c]));
        job.denom.push_back(std::exp(beta[c]) + attrs.eps);
    }

    if (!overlaps_any_source(node)) {
        job.out = static_cast<float*>(node->data);
        return run(ctx->backend, node, compute, &job);
    }
    // The output lies over an input: compute aside, then copy.
    StepScratch scratch;
    if (!scratch.reserve(ctx, ggml_nbytes(node))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.out                  = reinterpret_cast<float*>(scratch.data());
    const ggml_status status = run(ctx->backend, node, compute, &job);
    if (status == GGML_STATUS_SUCCESS) {
        std::memcpy(node->data, scratch.data(), ggml_nbytes(node));
    }
    return status;
}

void register_resampled_snake(ggml_backend_dev_t device) {
    ggml_ext_kernel_desc desc{};
    desc.abi_version = GGML_EXT_ABI_VERSION;
    desc.name        = "vx.resampled_snake.cpu.v1";
    desc.op          = GGML_OP_CUSTOM;
    desc.custom_op   = vx_ggml_resampled_snake_op();
    desc.priority    = 100;
    desc.supports    = resampled_snake_supports;
    desc.prepare     = nullptr;
    desc.execute     = resampled_snake_execute;
    desc.release     = nullptr;
    desc.user        = nullptr;
    GGML_ASSERT(ggml_ext_register_kernel(device, &desc));
}

} // namespace vx_cpu
