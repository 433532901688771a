// Blocked direct sums of the CPU's 3-D convolution kernel for kernels 3x3 in
// space with stride 1 there, more than four output channels and few channel
// pairs (narrow layers over large maps, whose Winograd products are too short
// to pay for the tile transforms and whose unfolded products read every input
// value nine times from memory).
//
// A work item is a band of output rows of one output frame of one image for a
// group of output-channel blocks. It copies the input rows under the band,
// zero-padded, a pass of (channel, kernel frame) pairs at a time, then the
// body (conv3d_blocked.h) sums each block of output channels over a row
// segment in vector registers. Partial sums go through the output between
// passes; each output sums its terms in the same order whatever the plan or
// the thread count, so the results depend on neither.

#include "core/cpu/conv3d_blocked.h"

#include "core/cpu/conv3d.h"
#include "core/cpu/conv3d_ways.h"
#include "core/cpu/isa.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/cpu/conv3d_blocked_loop.h"

namespace vx_cpu::conv3d {

namespace scalar {

namespace {

struct V1 {
    static constexpr int width = 1;
    using reg                  = float;
    static reg  load(const float* p) { return *p; }
    static void store(float* p, reg v) { *p = v; }
    static reg  set1(float f) { return f; }
    static reg  fma(reg a, reg b, reg c) { return a * b + c; }
};

} // namespace

void blocked_rows(const BlockedRows& a) {
    blocked_rows_loop<V1, kBlockedChannels, kBlockedPixels>(a);
}

} // namespace scalar

BlockedBody blocked_body() {
#if defined(__x86_64__) || defined(__i386__)
    switch (active_isa()) {
    case Isa::avx512:
        return {avx512::blocked_rows, avx512::kBlockedChannels, avx512::kBlockedPixels};
    case Isa::avx2:
        return {avx2::blocked_rows, avx2::kBlockedChannels, avx2::kBlockedPixels};
    default:
        break;
    }
#endif
    return {scalar::blocked_rows, scalar::kBlockedChannels, scalar::kBlockedPixels};
}

namespace {

// Output rows of a work item at most (fewer when the items would not keep
// the threads busy).
constexpr int64_t kBlockedRows = 8;
// Floats of one thread's padded input rows: about half the core's cache.
constexpr int64_t kBlockedBandFloats = int64_t(1) << 17;
// Output channels of a work item, about.
constexpr int64_t kBlockedGroup = 64;
// Channel pairs below which the way takes a node, unless a test sets another.
// With AVX2 (measured on an 8-core AVX2 machine: an image's first
// convolution, 3 -> 64, runs 3.5 times as fast here as on Winograd's
// products, which are 1.5 to 2.4 times as fast from 64 -> 32 and 16 -> 384
// over three frames up)...
constexpr int64_t kDirectPairs = 1024;
// ...and with AVX-512, whose body keeps four times the output channels in its
// 32 registers (measured on 8 threads of a 15-core AVX-512 machine with two
// 256-bit FMA units: 1.3 to 2.3 times as fast as Winograd's products at 64 -> 32
// and 64 -> 64 over 512x512, 192 -> 64 over 256x256 and 16 -> 384 over three
// frames; about as fast at 128 -> 128 over 512x512 and 96 -> 96 over three
// frames at 256x256; slower from 256 -> 256 over 256x256 and 192 -> 192 over
// three frames at 128x128 up).
constexpr int64_t kDirectPairsAvx512 = 32768;
// The limit a test set, or below zero the active instruction set's own.
constexpr int64_t kMeasuredPairs = -1;

std::atomic<int64_t> g_direct_pairs{kMeasuredPairs};

int64_t direct_pairs_limit() {
    const int64_t set = g_direct_pairs.load();
    if (set >= 0) {
        return set;
    }
    return active_isa() == Isa::avx512 ? kDirectPairsAvx512 : kDirectPairs;
}

struct BlockedPlan {
    int64_t rows        = 1; // output rows of a work item
    int64_t bands       = 1; // work items down one output frame
    int64_t blocks      = 1; // blocks of output channels
    int64_t group       = 1; // blocks of a work item
    int64_t groups      = 1;
    int64_t kk          = 1; // C·KD, the pairs
    int64_t stride      = 0; // floats of a padded input row
    int64_t kc          = 1; // pairs of one pass
    int64_t band_floats = 0; // padded input rows of one pass
};

BlockedPlan plan_blocked(const Geometry& g, const BlockedBody& body) {
    BlockedPlan p;
    p.kk          = g.c * g.kd;
    p.blocks      = (g.oc + body.channels - 1) / body.channels;
    p.group       = std::max<int64_t>(1, kBlockedGroup / body.channels);
    p.groups      = (p.blocks + p.group - 1) / p.group;
    p.rows        = std::min(g.oh, kBlockedRows);
    const auto items = [&] { return g.n * g.od * ((g.oh + p.rows - 1) / p.rows) * p.groups; };
    while (items() < 3 * int64_t(kPlanThreads) && p.rows > 1) {
        p.rows = (p.rows + 1) / 2;
    }
    p.bands = (g.oh + p.rows - 1) / p.rows;
    // The body reads up to two columns past the width rounded up to its segment.
    const int64_t seg = body.pixels;
    p.stride          = ((g.ow + seg - 1) / seg * seg + 2 + 15) / 16 * 16;
    p.kc              = std::clamp<int64_t>(kBlockedBandFloats / ((p.rows + 2) * p.stride), 1, p.kk);
    p.band_floats     = p.kc * (p.rows + 2) * p.stride;
    return p;
}

struct BlockedJob {
    Geometry             g;
    BlockedPlan          plan;
    BlockedBody          body{};
    const ggml_tensor*   w       = nullptr;
    const ggml_tensor*   x       = nullptr;
    float*               packed  = nullptr; // [blocks][C·KD][9][channels of a block]
    float*               bands   = nullptr; // one per thread
    float*               out     = nullptr;
    int                  threads = 0;
    std::atomic<int64_t> next{0};
};

// The kernel in the body's order, blocks of output channels cut among the
// threads; the channels past the last one are zero.
void pack_kernel(ggml_tensor*, int ith, int nth, void* user) {
    BlockedJob&     job = *static_cast<BlockedJob*>(user);
    const Geometry& g   = job.g;
    const int64_t   kk  = job.plan.kk;
    const int64_t   ch  = job.body.channels;
    int64_t         begin = 0, end = 0;
    thread_range(job.plan.blocks, ith, nth, &begin, &end);
    for (int64_t blk = begin; blk < end; ++blk) {
        float* dst = job.packed + blk * kk * 9 * ch;
        for (int64_t j = 0; j < ch; ++j) {
            const int64_t o = blk * ch + j;
            for (int64_t t = 0; t < kk * 9; ++t) {
                dst[t * ch + j] = o < g.oc ? weight_at(job.w, o * kk * 9 + t) : 0.0f;
            }
        }
    }
}

// Input rows y0 - P .. y0 - P + rows + 1 (P the padding in height) of pairs
// [k0, k1) under output frame z of image b, each with the padding in width
// in front and zeros behind; rows and frames in the padding all zeros.
void pad_band(const BlockedJob& job, int64_t b, int64_t z, int64_t y0, int64_t rows, int64_t k0, int64_t k1,
              float* band) {
    const Geometry&    g         = job.g;
    const ggml_tensor* x         = job.x;
    const int64_t      s         = job.plan.stride;
    const int64_t      band_rows = rows + 2;
    for (int64_t k = k0; k < k1; ++k) {
        const int64_t ic = k / g.kd, kz = k % g.kd;
        const int64_t sz       = z * g.s[2] + kz * g.d[2] - g.p[2];
        const bool    frame_in = sz >= 0 && sz < g.id;
        const auto*   plane    = static_cast<const char*>(x->data) + (frame_in ? sz * x->nb[2] : 0) +
                            (b * g.c + ic) * x->nb[3];
        float* dst = band + (k - k0) * band_rows * s;
        for (int64_t r = 0; r < band_rows; ++r, dst += s) {
            const int64_t iy = y0 - g.p[1] + r;
            if (!frame_in || iy < 0 || iy >= g.ih) {
                std::fill(dst, dst + s, 0.0f);
                continue;
            }
            std::fill(dst, dst + g.p[0], 0.0f);
            std::memcpy(dst + g.p[0], plane + iy * x->nb[1], size_t(g.iw) * sizeof(float));
            std::fill(dst + g.p[0] + g.iw, dst + s, 0.0f);
        }
    }
}

void blocked(ggml_tensor*, int ith, int, void* user) {
    BlockedJob& job = *static_cast<BlockedJob*>(user);
    if (ith >= job.threads) {
        return;
    }
    const Geometry&    g     = job.g;
    const BlockedPlan& p     = job.plan;
    const int64_t      ch    = job.body.channels;
    const int64_t      frame = g.oh * g.ow;
    const int64_t      ldc   = g.od * frame;
    const int64_t      total = g.n * g.od * p.bands * p.groups;
    float*             band  = job.bands + ith * p.band_floats;
    std::vector<float*> out(static_cast<size_t>(ch));
    std::vector<float>  bias(static_cast<size_t>(ch));
    for (int64_t t = job.next.fetch_add(1); t < total; t = job.next.fetch_add(1)) {
        const int64_t grp  = t % p.groups;
        const int64_t bi   = t / p.groups % p.bands;
        const int64_t z    = t / p.groups / p.bands % g.od;
        const int64_t b    = t / p.groups / p.bands / g.od;
        const int64_t y0   = bi * p.rows;
        const int64_t rows = std::min(p.rows, g.oh - y0);
        const int64_t blk0 = grp * p.group, blk1 = std::min(p.blocks, blk0 + p.group);
        for (int64_t k0 = 0; k0 < p.kk; k0 += p.kc) {
            const int64_t k1 = std::min(p.kk, k0 + p.kc);
            pad_band(job, b, z, y0, rows, k0, k1, band);
            for (int64_t blk = blk0; blk < blk1; ++blk) {
                for (int64_t j = 0; j < ch; ++j) {
                    const int64_t o = blk * ch + j;
                    out[size_t(j)]  = o < g.oc ? job.out + (b * g.oc + o) * ldc + z * frame + y0 * g.ow : nullptr;
                    bias[size_t(j)] = o < g.oc ? bias_of(g, o) : 0.0f;
                }
                BlockedRows a;
                a.band      = band;
                a.stride    = p.stride;
                a.band_rows = rows + 2;
                a.pairs     = k1 - k0;
                a.w         = job.packed + (blk * p.kk + k0) * 9 * ch;
                a.rows      = rows;
                a.width     = g.ow;
                a.out       = out.data();
                a.ld        = g.ow;
                a.first     = k0 == 0;
                a.bias      = bias.data();
                job.body.rows(a);
            }
        }
    }
}

} // namespace

bool blocked_fits(const Geometry& g) {
    return winograd_fits(g) && g.oc > kDirectMaxOut && g.c * g.kd * g.oc < direct_pairs_limit();
}

ggml_status execute_blocked(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                            const Geometry& g, int threads) {
    BlockedJob job;
    job.g       = g;
    job.w       = node->src[0];
    job.x       = node->src[1];
    job.threads = threads;
    job.body    = blocked_body();
    job.plan    = plan_blocked(g, job.body);
    const int64_t packed = job.plan.blocks * job.plan.kk * 9 * job.body.channels;
    StepMemory    memory;
    if (!memory.reserve(node, size_t(packed + threads * job.plan.band_floats) * sizeof(float))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.packed = reinterpret_cast<float*>(memory.data());
    job.bands  = job.packed + packed;
    job.out    = memory.out();
    return run_two_passes(ctx, run, node, pack_kernel, blocked, &job, memory);
}

} // namespace vx_cpu::conv3d

namespace vx_cpu {

int64_t conv_3d_direct_pairs() { return conv3d::g_direct_pairs.load(); }

void set_conv_3d_direct_pairs(int64_t pairs) { conv3d::g_direct_pairs.store(pairs); }

} // namespace vx_cpu
