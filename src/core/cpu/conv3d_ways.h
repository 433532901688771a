// Pieces the ways of the CPU's 3-D convolution kernel share (each way in a
// file of its own: conv3d.cpp, conv3d_winograd.cpp, conv3d_frames.cpp,
// conv3d_direct.cpp, conv3d_blocked.cpp): the node's geometry, the scratch
// memory of a step, the vector helpers of the transforms, which way takes
// which kernel shape, and each way's entry point.
#pragma once

#include "core/cpu/kernel_support.h"
#include "core/graph/ggml_extensions.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-ext.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vx_cpu::conv3d {

// The planners cut the work for this many threads whatever the count that
// computes it: an OpenBLAS product may sum an output's terms in another
// order when its operands are cut elsewhere, and each output must come out
// the same on any thread count.
constexpr int kPlanThreads = 8;
// Output channels of a block when channels are cut too.
constexpr int64_t kMinChannels = 64;

struct Geometry {
    int64_t s[3], p[3], d[3];
    int64_t c, n, oc;
    int64_t kw, kh, kd, iw, ih, id, ow, oh, od;
    int64_t kvol; // KW·KH·KD
    int64_t k;    // C·KVOL, the product's shared width
    const float* bias = nullptr; // [OC], or none
};

inline Geometry geometry(const ggml_tensor* node, const VXConv3dAttributes& a) {
    const ggml_tensor* w = node->src[0];
    const ggml_tensor* x = node->src[1];
    Geometry           g{};
    for (int i = 0; i < 3; ++i) {
        g.s[i] = a.stride[i];
        g.p[i] = a.padding[i];
        g.d[i] = a.dilation[i];
    }
    g.c  = a.in_channels;
    g.n  = x->ne[3] / g.c;
    g.oc = w->ne[3] / g.c;
    g.kw = w->ne[0], g.kh = w->ne[1], g.kd = w->ne[2];
    g.iw = x->ne[0], g.ih = x->ne[1], g.id = x->ne[2];
    g.ow = node->ne[0], g.oh = node->ne[1], g.od = node->ne[2];
    g.kvol = g.kw * g.kh * g.kd;
    g.k    = g.c * g.kvol;
    g.bias = node->src[2] != nullptr ? static_cast<const float*>(node->src[2]->data) : nullptr;
    return g;
}

// The bias of output channel o (0 without a bias).
inline float bias_of(const Geometry& g, int64_t o) {
    return g.bias != nullptr ? g.bias[o] : 0.0f;
}

// Adds output channel o's bias to `count` outputs.
inline void add_bias(const Geometry& g, int64_t o, float* y, int64_t count) {
    if (g.bias != nullptr) {
        const float b = g.bias[o];
        for (int64_t i = 0; i < count; ++i) {
            y[i] += b;
        }
    }
}

// `count` outputs of output channel o into place, its bias added.
inline void put_outputs(const Geometry& g, int64_t o, const float* from, int64_t count, float* y) {
    if (g.bias == nullptr) {
        std::memcpy(y, from, size_t(count) * sizeof(float));
        return;
    }
    const float b = g.bias[o];
    for (int64_t i = 0; i < count; ++i) {
        y[i] = from[i] + b;
    }
}

// Blocks of scratch memory kept from one step to the next. A fresh block of
// a hundred megabytes costs the system a page fault per page on first touch,
// about as long as a large 3-D convolution itself; and a graph's plan, with
// the workspace it would hold, is made anew for every computation. A step
// takes the smallest kept block that fits, any thread's; when none fits, the
// kept blocks (all too small) go back to the system and a new one is made.
// So the pool keeps one block per step running at once, each as large as the
// largest step it served, until a runner's pass ends and releases them.
class ScratchPool {
public:
    // Never destroyed: runners that outlive static destruction (a test's
    // static fixture, a global) still give their blocks back at their end.
    static ScratchPool& instance() {
        static ScratchPool* pool = new ScratchPool;
        return *pool;
    }
    // A block of at least `bytes` (its size in *size), nullptr when none can
    // be had.
    std::unique_ptr<uint8_t[]> take(size_t bytes, size_t* size) {
        std::vector<Block> smaller;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto best = free_.end();
            for (auto it = free_.begin(); it != free_.end(); ++it) {
                if (it->size >= bytes && (best == free_.end() || it->size < best->size)) {
                    best = it;
                }
            }
            if (best != free_.end()) {
                std::unique_ptr<uint8_t[]> block = std::move(best->data);
                *size                            = best->size;
                free_.erase(best);
                return block;
            }
            smaller.swap(free_);
        }
        smaller.clear();
        *size = std::max<size_t>(bytes, 1);
        return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[*size]);
    }
    void give_back(std::unique_ptr<uint8_t[]> block, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back({std::move(block), size});
    }
    // Returns the kept blocks to the system; blocks in use stay with their steps.
    void release() {
        std::vector<Block> kept;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept.swap(free_);
        }
    }
    size_t kept_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t bytes = 0;
        for (const Block& block : free_) {
            bytes += block.size;
        }
        return bytes;
    }

private:
    struct Block {
        std::unique_ptr<uint8_t[]> data;
        size_t                     size = 0;
    };
    std::mutex         mutex_;
    std::vector<Block> free_;
};

// Scratch of one step from the pool: `bytes` for the way's own data, then,
// when the output overlaps one of the step's sources, room for the output,
// which the step writes there instead and finish() copies into place.
class StepMemory {
public:
    StepMemory() = default;
    StepMemory(const StepMemory&) = delete;
    StepMemory& operator=(const StepMemory&) = delete;
    ~StepMemory() {
        if (block_ != nullptr) {
            ScratchPool::instance().give_back(std::move(block_), size_);
        }
    }
    bool reserve(ggml_tensor* node, size_t bytes) {
        node_     = node;
        bytes_    = bytes;
        redirect_ = overlaps_any_source(node);
        block_    = ScratchPool::instance().take(bytes + (redirect_ ? ggml_nbytes(node) : 0), &size_);
        return block_ != nullptr;
    }
    uint8_t* data() const { return block_.get(); }
    // Where the step writes its output.
    float* out() const {
        return redirect_ ? reinterpret_cast<float*>(block_.get() + bytes_) : static_cast<float*>(node_->data);
    }
    void finish() const {
        if (redirect_) {
            std::memcpy(node_->data, out(), ggml_nbytes(node_));
        }
    }

private:
    std::unique_ptr<uint8_t[]> block_;
    size_t                     size_     = 0;
    ggml_tensor*               node_     = nullptr;
    size_t                     bytes_    = 0;
    bool                       redirect_ = false;
};

// Runs `prepare`, then `compute`, over `job` on the step's threads, and puts
// the output in place; the first failure ends the step.
inline ggml_status run_two_passes(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run,
                                  ggml_tensor* node, ggml_custom_op_t prepare, ggml_custom_op_t compute, void* job,
                                  const StepMemory& memory) {
    ggml_status status = run(ctx->backend, node, prepare, job);
    if (status == GGML_STATUS_SUCCESS) {
        status = run(ctx->backend, node, compute, job);
    }
    if (status == GGML_STATUS_SUCCESS) {
        memory.finish();
    }
    return status;
}

// Value i of an F32 or F16 kernel.
inline float weight_at(const ggml_tensor* w, int64_t i) {
    return w->type == GGML_TYPE_F32 ? static_cast<const float*>(w->data)[i]
                                    : ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(w->data)[i]);
}

// The hot loops of the transforms, built for AVX2 too and picked at load time
// (not under the thread sanitizer: the pick would run before it is set up).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VX_CONV_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VX_CONV_CLONES
#endif

// Eight floats as one value of the compiler's vector extension: vector
// instructions in every clone of the transforms. F8 values never cross a
// call (the helpers are always inlined): the clones' differing vector ABIs do
// not matter.
typedef float F8 __attribute__((vector_size(32)));

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

inline __attribute__((always_inline)) F8 load8(const float* p) {
    F8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline __attribute__((always_inline)) void store8(float* p, F8 v) {
    std::memcpy(p, &v, sizeof v);
}

#pragma GCC diagnostic pop

// ---- which way takes a node ----------------------------------------------------------

// 3x3 in space with stride and dilation 1 there.
inline bool winograd_fits(const Geometry& g) {
    return g.kw == 3 && g.kh == 3 && g.s[0] == 1 && g.s[1] == 1 && g.d[0] == 1 && g.d[1] == 1;
}

// ...with at most this many output channels: direct sums.
constexpr int64_t kDirectMaxOut = 4;

inline bool direct_fits(const Geometry& g) {
    return winograd_fits(g) && g.oc <= kDirectMaxOut;
}

// ...more output channels, but fewer (input channel, kernel frame) x output
// channel pairs than conv_3d_direct_pairs(): blocked direct sums
// (conv3d_blocked.cpp).
bool blocked_fits(const Geometry& g);

// ...from this many output channels: F(4x4, 3x3), whose patches cost more
// to transform per output pixel, which only a wide product hides; F(2x2, 3x3)
// in between.
constexpr int64_t kW4MinOutChannels = 16;

inline bool winograd4_fits(const Geometry& g) {
    return winograd_fits(g) && g.oc >= kW4MinOutChannels;
}

// 1x1 in space, stride 1 and no padding there, rows packed.
inline bool pointwise_fits(const Geometry& g, const ggml_tensor* x) {
    return g.kw == 1 && g.kh == 1 && g.s[0] == 1 && g.s[1] == 1 && g.p[0] == 0 && g.p[1] == 0 &&
           x->nb[1] == size_t(g.iw) * sizeof(float) && x->nb[2] % sizeof(float) == 0 &&
           x->nb[3] % sizeof(float) == 0;
}

// ...3x1x1 with strides 1 in time too, at least two output frames.
inline bool time_winograd_fits(const Geometry& g, const ggml_tensor* x) {
    return pointwise_fits(g, x) && g.kd == 3 && g.s[2] == 1 && g.d[2] == 1 && g.od >= 2;
}

// ---- each way's entry point: computes the node on the step's threads ------------------

ggml_status execute_direct(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                           const Geometry& g, int threads);
ggml_status execute_blocked(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                            const Geometry& g, int threads);
ggml_status execute_winograd4(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                              const Geometry& g, int threads);
ggml_status execute_winograd(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                             const Geometry& g, int threads);
ggml_status execute_time_winograd(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run,
                                  ggml_tensor* node, const Geometry& g, int threads);
ggml_status execute_pointwise(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                              const Geometry& g, int threads);

} // namespace vx_cpu::conv3d
