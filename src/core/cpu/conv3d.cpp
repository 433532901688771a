// 3-D convolution, by kernel shape (each way below): for kernels 3x3 in
// space with stride 1 there, direct sums up to four output channels, else
// Winograd products (4x4 output blocks from 16 output channels, 2x2 below);
// for kernels 1x1 in space, Winograd products in time (3x1x1 with strides 1)
// or products on the input frames themselves; tiled products of an unfolded
// panel for the rest. In the last,
// thread t takes a tile of the output (a run of output rows of one frame, for
// a block of output channels), unfolds the input it reads into its own panel
// (one panel row per input channel and kernel offset, one column per output
// pixel), a block of input channels at a time, and adds the kernel block
// times the panel into the output with a single-threaded OpenBLAS product.
// The kernel [KW, KH, KD, C·OC] is already the row-major [OC, C·KD·KH·KW]
// matrix of that product.

#include "core/cpu/conv3d.h"

#include "core/cpu/kernel_support.h"
#include "core/graph/ggml_extensions.h"
#include "ggml-cpu.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vx_cpu {

namespace {

// The planners cut the work for this many threads whatever the count that
// computes it: an OpenBLAS product may sum an output's terms in another
// order when its operands are cut elsewhere, and each output must come out
// the same on any thread count.
constexpr int kPlanThreads = 8;
// Output pixels of a tile the planner aims at: wide enough for the packed
// product to run at full speed.
constexpr int64_t kTargetPixels = 512;
// Tiles stop being cut below this many pixels.
constexpr int64_t kMinPixels = 128;
// Floats of one thread's panel when it holds more than one input channel.
constexpr int64_t kPanelFloats = int64_t(1) << 19;
// Output channels of a block when channels are cut too.
constexpr int64_t kMinChannels = 64;

struct Geometry {
    int64_t s[3], p[3], d[3];
    int64_t c, n, oc;
    int64_t kw, kh, kd, iw, ih, id, ow, oh, od;
    int64_t kvol; // KW·KH·KD
    int64_t k;    // C·KVOL, the product's shared width
};

Geometry geometry(const ggml_tensor* node, const VXConv3dAttributes& a) {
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
    return g;
}

// Blocks of scratch memory kept from one step to the next. A fresh block of
// a hundred megabytes costs the system a page fault per page on first touch,
// about as long as a large 3-D convolution itself; and a graph's plan, with
// the workspace it would hold, is made anew for every computation. A step
// takes the smallest kept block that fits, any thread's; when none fits, the
// kept blocks (all too small) go back to the system and a new one is made.
// So the pool keeps one block per step running at once, each as large as the
// largest step it served.
class ScratchPool {
public:
    static ScratchPool& instance() {
        static ScratchPool pool;
        return pool;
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
ggml_status run_two_passes(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                           ggml_custom_op_t prepare, ggml_custom_op_t compute, void* job, const StepMemory& memory) {
    ggml_status status = run(ctx->backend, node, prepare, job);
    if (status == GGML_STATUS_SUCCESS) {
        status = run(ctx->backend, node, compute, job);
    }
    if (status == GGML_STATUS_SUCCESS) {
        memory.finish();
    }
    return status;
}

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
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(oc1 - oc0),
                        static_cast<int>(pixels), static_cast<int>((ic1 - ic0) * g.kvol), 1.0f,
                        job.weights + oc0 * g.k + ic0 * g.kvol, static_cast<int>(g.k), panel,
                        static_cast<int>(pixels), ic0 == 0 ? 0.0f : 1.0f, c, static_cast<int>(ldc));
        }
    }
}

// ---- 3x3 in space, stride 1, few output channels: Winograd F(2x2, 3x3) -------------------
//
// Each 2x2 block of output pixels of one frame is a sum over input channels
// and kernel frames of A^T [(G g G^T) * (B^T d B)] A, d the 4x4 input patch
// under the block and g the 3x3 kernel slice. Per transform point (16 of
// them) the sum over (channel, kernel frame) is one product of the
// transformed kernel [OC, C·KD] by the transformed patches [C·KD, tiles]:
// 16 multiplications per 4 outputs instead of 36.

// Tiles (2x2 output blocks) of one work tile the planner aims at.
constexpr int64_t kWinoTiles = 256;
// Floats of one thread's transformed patches.
constexpr int64_t kWinoPatchFloats = int64_t(1) << 19;
// Extra floats between the blocks of two transform points: blocks a power of
// two apart would share cache sets.
constexpr int64_t kWinoSkew = 48;

bool winograd_fits(const Geometry& g) {
    return g.kw == 3 && g.kh == 3 && g.s[0] == 1 && g.s[1] == 1 && g.d[0] == 1 && g.d[1] == 1;
}

struct WinoPlan {
    int64_t tw = 1, th = 1;     // tiles across and down one output frame
    int64_t all_rows   = 1;     // tile rows of every output frame, one after the other
    int64_t rows       = 1;     // tile rows of a work tile
    int64_t row_blocks = 1;
    int64_t oc_blocks  = 1;
    int64_t kk         = 1;     // C·KD, the products' shared width
    int64_t kc         = 1;     // of it per transform pass
    int64_t v_floats   = 0;     // transformed patches, per thread
    int64_t m_floats   = 0;     // product results, per thread
};

WinoPlan plan_winograd(const Geometry& g) {
    const int threads = kPlanThreads;
    WinoPlan  p;
    p.tw               = (g.ow + 1) / 2;
    p.th               = (g.oh + 1) / 2;
    p.kk               = g.c * g.kd;
    p.all_rows         = g.n * g.od * p.th;
    // Work tiles of `rows` tile rows for a block of output channels: the
    // threads should stay busy to the end, and each product should be wide in
    // both its extents (each call packs both operands once).
    const int64_t most_rows = std::clamp<int64_t>((kWinoTiles + p.tw - 1) / p.tw, 1, p.all_rows);
    const int64_t most_oc   = std::max<int64_t>(1, g.oc / kMinChannels);
    double        best      = -1.0;
    for (int64_t ob = 1; ob <= most_oc; ++ob) {
        for (int64_t rows = most_rows; rows >= 1; --rows) {
            if (rows < most_rows && rows * p.tw < 64) {
                break;
            }
            const int64_t items   = (p.all_rows + rows - 1) / rows * ob;
            const int64_t rounds  = (items + threads - 1) / threads;
            // A thread the system holds back delays the end by about half a
            // round: more rounds hide it better.
            const double balance = double(items) / double(rounds * threads) * double(rounds) / (rounds + 0.5);
            const double width   = 1.0 + 8.0 / double(rows * p.tw) + 8.0 / double((g.oc + ob - 1) / ob);
            if (balance / width > best) {
                best        = balance / width;
                p.rows      = rows;
                p.oc_blocks = ob;
            }
        }
    }
    p.row_blocks        = (p.all_rows + p.rows - 1) / p.rows;
    const int64_t tiles = p.rows * p.tw;
    const int64_t ocb   = (g.oc + p.oc_blocks - 1) / p.oc_blocks;
    // From the widest work tile, as the panels of the tiled products.
    p.kc                = std::clamp<int64_t>(kWinoPatchFloats / (16 * most_rows * p.tw), 1, p.kk);
    p.v_floats          = 16 * (p.kc * tiles + kWinoSkew);
    p.m_floats          = 16 * (ocb * tiles + kWinoSkew);
    return p;
}

struct WinoJob {
    Geometry             g;
    WinoPlan             plan;
    const ggml_tensor*   w       = nullptr;
    const ggml_tensor*   x       = nullptr;
    float*               u       = nullptr; // [16][C·KD / kc][OC][kc]
    std::vector<float>   zeros;             // a zero input row with its padding
    float*               out     = nullptr;
    float*               buffers = nullptr; // per thread: patches, then product results
    int                  threads = 0;
    std::atomic<int64_t> next{0};
};

float weight_at(const ggml_tensor* w, int64_t i) {
    return w->type == GGML_TYPE_F32 ? static_cast<const float*>(w->data)[i]
                                    : ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(w->data)[i]);
}

// The hot loops of the transforms, built for AVX2 too and picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VX_CONV_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VX_CONV_CLONES
#endif

// U = G g G^T of the kernel slices g of one output channel (count of them,
// nine values each) into u[e·step + k] for transform point e.
VX_CONV_CLONES void transform_slices(const float* g, int64_t count, int64_t step, float* u) {
    for (int64_t k = 0; k < count; ++k, g += 9) {
        float t[4][3];
        for (int c = 0; c < 3; ++c) {
            t[0][c] = g[c];
            t[1][c] = 0.5f * (g[c] + g[3 + c] + g[6 + c]);
            t[2][c] = 0.5f * (g[c] - g[3 + c] + g[6 + c]);
            t[3][c] = g[6 + c];
        }
        for (int r = 0; r < 4; ++r) {
            u[(r * 4 + 0) * step + k] = t[r][0];
            u[(r * 4 + 1) * step + k] = 0.5f * (t[r][0] + t[r][1] + t[r][2]);
            u[(r * 4 + 2) * step + k] = 0.5f * (t[r][0] - t[r][1] + t[r][2]);
            u[(r * 4 + 3) * step + k] = t[r][2];
        }
    }
}

// The transformed kernel [16][OC][C·KD], output channels cut among the threads.
void transform_kernel(ggml_tensor*, int ith, int nth, void* user) {
    WinoJob&        job = *static_cast<WinoJob*>(user);
    const Geometry& g   = job.g;
    const int64_t   kk  = job.plan.kk;
    int64_t         begin = 0, end = 0;
    thread_range(g.oc, ith, nth, &begin, &end);
    std::vector<float> row(job.w->type == GGML_TYPE_F32 ? 0 : size_t(kk * 9));
    for (int64_t o = begin; o < end; ++o) {
        const float* g9 = nullptr; // the channel's kk slices of nine values
        if (job.w->type == GGML_TYPE_F32) {
            g9 = static_cast<const float*>(job.w->data) + o * kk * 9;
        } else {
            ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(job.w->data) + o * kk * 9, row.data(), kk * 9);
            g9 = row.data();
        }
        for (int64_t k0 = 0; k0 < kk; k0 += job.plan.kc) {
            const int64_t k1 = std::min(kk, k0 + job.plan.kc);
            transform_slices(g9 + k0 * 9, k1 - k0, g.oc * kk, job.u + k0 * g.oc + o * (k1 - k0));
        }
    }
}


// B^T d B of the patches of tiles [tx0, tx1) of one tile row, every patch
// inside the four input rows q (columns from 2·tx + off); point e of tile tx
// goes to dst[e·step + tx].
VX_CONV_CLONES void transform_row(const float* q0, const float* q1, const float* q2, const float* q3, int64_t off,
                                  int64_t tx0, int64_t tx1, int64_t step, float* dst) {
    for (int64_t tx = tx0; tx < tx1; ++tx) {
        const int64_t i = 2 * tx + off;
        float         t[4][4];
        for (int c = 0; c < 4; ++c) {
            t[0][c] = q0[i + c] - q2[i + c];
            t[1][c] = q1[i + c] + q2[i + c];
            t[2][c] = q2[i + c] - q1[i + c];
            t[3][c] = q1[i + c] - q3[i + c];
        }
        for (int r = 0; r < 4; ++r) {
            dst[(r * 4 + 0) * step + tx] = t[r][0] - t[r][2];
            dst[(r * 4 + 1) * step + tx] = t[r][1] + t[r][2];
            dst[(r * 4 + 2) * step + tx] = t[r][2] - t[r][1];
            dst[(r * 4 + 3) * step + tx] = t[r][1] - t[r][3];
        }
    }
}

// A^T M A of tiles [0, count) of one tile row into the output rows y0 and y1
// (two values each per tile); point e of tile i is m[e·step + i].
VX_CONV_CLONES void inverse_row(const float* m, int64_t step, int64_t count, float* y0, float* y1) {
    for (int64_t i = 0; i < count; ++i) {
        float a[2][4];
        for (int c = 0; c < 4; ++c) {
            const float m0 = m[c * step + i], m1 = m[(4 + c) * step + i], m2 = m[(8 + c) * step + i],
                        m3 = m[(12 + c) * step + i];
            a[0][c] = m0 + m1 + m2;
            a[1][c] = m1 - m2 - m3;
        }
        y0[2 * i]     = a[0][0] + a[0][1] + a[0][2];
        y0[2 * i + 1] = a[0][1] - a[0][2] - a[0][3];
        y1[2 * i]     = a[1][0] + a[1][1] + a[1][2];
        y1[2 * i + 1] = a[1][1] - a[1][2] - a[1][3];
    }
}

// B^T d B of the patches of tile rows [row0, row1) (counted over every output
// frame of every image) for (channel, kernel frame) pairs [k0, k1) into
// v [16][k1 - k0][tiles].
void transform_patches(const WinoJob& job, int64_t row0, int64_t row1, int64_t k0, int64_t k1, float* v) {
    const Geometry&    g     = job.g;
    const WinoPlan&    p     = job.plan;
    const ggml_tensor* x     = job.x;
    const int64_t      tiles = (row1 - row0) * p.tw;
    const int64_t      step  = (k1 - k0) * tiles + kWinoSkew; // between transform points
    // Tiles whose patches lie inside the input's columns.
    const int64_t lo = std::min(p.tw, (g.p[0] + 1) / 2);
    const int64_t hi = std::max(lo, std::min(p.tw, g.iw - 4 + g.p[0] < 0 ? int64_t(0) : (g.iw - 4 + g.p[0]) / 2 + 1));
    for (int64_t k = k0; k < k1; ++k) {
        const int64_t ic = k / g.kd, kz = k % g.kd;
        float*        vk = v + (k - k0) * tiles;
        for (int64_t row = row0; row < row1; ++row) {
            const int64_t ty = row % p.th, z = row / p.th % g.od, b = row / p.th / g.od;
            const int64_t sz  = z * g.s[2] + kz * g.d[2] - g.p[2];
            float*        dst = vk + (row - row0) * p.tw;
            if (sz < 0 || sz >= g.id) {
                for (int e = 0; e < 16; ++e) {
                    std::fill(dst + e * step, dst + e * step + p.tw, 0.0f);
                }
                continue;
            }
            const auto*  plane = static_cast<const char*>(x->data) + sz * x->nb[2] + (b * g.c + ic) * x->nb[3];
            const float* rows[4];
            for (int r = 0; r < 4; ++r) {
                const int64_t iy = 2 * ty - g.p[1] + r;
                rows[r] = iy >= 0 && iy < g.ih ? reinterpret_cast<const float*>(plane + iy * x->nb[1])
                                               : job.zeros.data();
            }
            transform_row(rows[0], rows[1], rows[2], rows[3], -g.p[0], lo, hi, step, dst);
            // Patches that reach past the left or right edge.
            for (int64_t tx = 0; tx < p.tw; ++tx) {
                if (tx == lo) {
                    tx = hi;
                    if (tx >= p.tw) {
                        break;
                    }
                }
                float q[4][4];
                for (int r = 0; r < 4; ++r) {
                    for (int c = 0; c < 4; ++c) {
                        const int64_t ix = 2 * tx - g.p[0] + c;
                        q[r][c]          = ix >= 0 && ix < g.iw ? rows[r][ix] : 0.0f;
                    }
                }
                transform_row(q[0], q[1], q[2], q[3], 0, 0, 1, step, dst + tx);
            }
        }
    }
}

void winograd(ggml_tensor*, int ith, int, void* user) {
    WinoJob& job = *static_cast<WinoJob*>(user);
    if (ith >= job.threads) {
        return;
    }
    const Geometry& g     = job.g;
    const WinoPlan& p     = job.plan;
    float*          v     = job.buffers + ith * (p.v_floats + p.m_floats);
    float*          m     = v + p.v_floats;
    const int64_t   frame = g.oh * g.ow;
    const int64_t   ldc   = g.od * frame;
    const int64_t   total = p.row_blocks * p.oc_blocks;
    for (int64_t t = job.next.fetch_add(1); t < total; t = job.next.fetch_add(1)) {
        const int64_t ob    = t % p.oc_blocks;
        const int64_t row0  = t / p.oc_blocks * p.rows, row1 = std::min(p.all_rows, row0 + p.rows);
        const int64_t tiles = (row1 - row0) * p.tw;
        int64_t       oc0 = 0, oc1 = 0;
        thread_range(g.oc, static_cast<int>(ob), static_cast<int>(p.oc_blocks), &oc0, &oc1);
        const int64_t ocs = oc1 - oc0;
        for (int64_t k0 = 0; k0 < p.kk; k0 += p.kc) {
            const int64_t k1 = std::min(p.kk, k0 + p.kc);
            transform_patches(job, row0, row1, k0, k1, v);
            for (int e = 0; e < 16; ++e) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(ocs), static_cast<int>(tiles),
                            static_cast<int>(k1 - k0), 1.0f, job.u + e * g.oc * p.kk + k0 * g.oc + oc0 * (k1 - k0),
                            static_cast<int>(k1 - k0), v + e * ((k1 - k0) * tiles + kWinoSkew),
                            static_cast<int>(tiles), k0 == 0 ? 0.0f : 1.0f, m + e * (ocs * tiles + kWinoSkew),
                            static_cast<int>(tiles));
            }
        }
        // Y = A^T M A, cut at the frame's right and bottom edges.
        const int64_t step = ocs * tiles + kWinoSkew;
        const int64_t full = g.ow / 2; // tiles with both columns inside
        float         edge[2][2 * 2];
        for (int64_t o = 0; o < ocs; ++o) {
            for (int64_t row = row0; row < row1; ++row) {
                const int64_t ty = row % p.th, z = row / p.th % g.od, b = row / p.th / g.od;
                float*        plane = job.out + (b * g.oc + oc0 + o) * ldc + z * frame;
                const float*  mt    = m + o * tiles + (row - row0) * p.tw;
                const int64_t y   = 2 * ty;
                float*        y0  = plane + y * g.ow;
                float*        y1  = y + 1 < g.oh ? y0 + g.ow : edge[1];
                if (y + 1 < g.oh) {
                    inverse_row(mt, step, full, y0, y1);
                } else {
                    for (int64_t i = 0; i < full; ++i) {
                        inverse_row(mt + i, step, 1, y0 + 2 * i, edge[1]);
                    }
                }
                if (full < p.tw) {
                    inverse_row(mt + full, step, 1, edge[0], edge[1]);
                    y0[2 * full] = edge[0][0];
                    if (y + 1 < g.oh) {
                        y0[g.ow + 2 * full] = edge[1][0];
                    }
                }
            }
        }
    }
}

// ---- 1x1 in space, stride 1, no padding in space: products on the input ----------------
//
// The pixels of an input frame are already the columns of the product: per
// kernel frame, the kernel slice [OC, C] times the frame's [C, pixels] (rows
// one channel apart) adds into the output, with no unfold at all.

// Output pixels of a work tile the planner aims at.
constexpr int64_t kPointPixels = 1024;
// The products write a thread's own block, rows this many floats longer
// than the tile: output rows lie a power of two apart for the usual clip
// sizes, and a product writing there keeps evicting its own lines.
constexpr int64_t kPointSkew = 16;

bool pointwise_fits(const Geometry& g, const ggml_tensor* x) {
    return g.kw == 1 && g.kh == 1 && g.s[0] == 1 && g.s[1] == 1 && g.p[0] == 0 && g.p[1] == 0 &&
           x->nb[1] == size_t(g.iw) * sizeof(float) && x->nb[2] % sizeof(float) == 0 &&
           x->nb[3] % sizeof(float) == 0;
}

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
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(oc1 - oc0),
                        static_cast<int>(count), static_cast<int>(g.c), 1.0f, job.slices + (kz * g.oc + oc0) * g.c,
                        static_cast<int>(g.c), in, static_cast<int>(x->nb[3] / sizeof(float)), first ? 0.0f : 1.0f,
                        r, static_cast<int>(ldr));
            first = false;
        }
        for (int64_t o = 0; o < oc1 - oc0; ++o) {
            if (first) { // every kernel frame in the time padding
                std::fill(c + o * ldc, c + o * ldc + count, 0.0f);
            } else {
                std::memcpy(c + o * ldc, r + o * ldr, size_t(count) * sizeof(float));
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
    *oc_blocks = std::clamp<int64_t>((want + work() - 1) / work(), 1, std::max<int64_t>(1, g.oc / kMinChannels));
}

size_t point_result_bytes(const Geometry& g, int64_t pixels, int64_t oc_blocks, int threads) {
    return size_t(threads * ((g.oc + oc_blocks - 1) / oc_blocks) * (pixels + kPointSkew)) * sizeof(float);
}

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

// ---- 3x3 in space, stride 1, 16 output channels or more: Winograd F(4x4, 3x3) ----------
//
// 4x4 output blocks from 6x6 input patches: 36 multiplications per 16
// outputs instead of 64 with F(2x2, 3x3). The tile rows of every output frame
// are cut into chunks (by size only). Per chunk, in three passes over the
// threads: the threads transform the patches of (channel, kernel frame) pairs
// into one array they share; each product then takes one transform point for
// a block of output channels over the whole shared width C·KD, so the
// transformed kernel is read once per chunk and each output sums its terms in
// one product whatever the thread count; last, each thread brings its output
// channels back from the transform points.

constexpr int kW4Points = 36;
// Bytes of the transformed patches of one chunk.
constexpr int64_t kW4ChunkBytes = int64_t(24) << 20;

// Output channels from which F(4x4, 3x3) pays: its patches cost more to
// transform per output pixel, which only a wide product hides.
constexpr int64_t kW4MinOutChannels = 16;

bool winograd4_fits(const Geometry& g) {
    return winograd_fits(g) && g.oc >= kW4MinOutChannels;
}

struct W4Plan {
    int64_t tw = 1, th = 1;  // tiles across and down one output frame
    int64_t all_rows = 1;    // tile rows of every output frame, one after the other
    int64_t rows     = 1;    // tile rows of a chunk
    int64_t kk       = 1;    // C·KD
    int64_t oc_blocks = 1;   // blocks of output channels of one point's product
    int64_t v_step = 0, m_step = 0; // floats between the points of the patches and the products
};

W4Plan plan_winograd4(const Geometry& g) {
    const int threads = kPlanThreads;
    W4Plan    p;
    p.tw       = (g.ow + 3) / 4;
    p.th       = (g.oh + 3) / 4;
    p.kk       = g.c * g.kd;
    p.all_rows = g.n * g.od * p.th;
    p.rows     = std::clamp<int64_t>(kW4ChunkBytes / int64_t(sizeof(float) * kW4Points * p.kk * p.tw), 1, p.all_rows);
    const int64_t chunks = (p.all_rows + p.rows - 1) / p.rows;
    p.rows               = (p.all_rows + chunks - 1) / chunks;
    // 36 products per chunk, cut further so every thread ends about together.
    const int64_t most_oc = std::max<int64_t>(1, g.oc / kMinChannels);
    double        best    = -1.0;
    for (int64_t ob = 1; ob <= most_oc; ++ob) {
        const int64_t items  = kW4Points * ob;
        const int64_t rounds = (items + threads - 1) / threads;
        const double  score  = double(items) / double(rounds * threads) / (1.0 + 8.0 / double((g.oc + ob - 1) / ob));
        if (score > best + 1e-3) {
            best        = score;
            p.oc_blocks = ob;
        }
    }
    const int64_t tiles = p.rows * p.tw;
    p.v_step            = p.kk * tiles + kWinoSkew;
    p.m_step            = g.oc * tiles + kWinoSkew;
    return p;
}

size_t winograd4_floats(const Geometry& g, const W4Plan& p) {
    return size_t(kW4Points * (g.oc * p.kk + p.v_step + p.m_step));
}

struct W4Job {
    Geometry             g;
    W4Plan               plan;
    const ggml_tensor*   w   = nullptr;
    const ggml_tensor*   x   = nullptr;
    float*               u   = nullptr; // [36][OC][C·KD]
    float*               v   = nullptr; // [36][C·KD][tiles of a chunk], points v_step apart
    float*               m   = nullptr; // [36][OC][tiles of a chunk], points m_step apart
    float*               out = nullptr;
    std::vector<float>   zeros; // a zero input row with its padding
    int64_t              row0 = 0, row1 = 0; // the chunk's tile rows
    int                  threads = 0;
    std::atomic<int64_t> next{0};
};

// Eight floats as one value of the compiler's vector extension: vector
// instructions in every clone of the transforms.
typedef float F8 __attribute__((vector_size(32)));

// F8 values never cross a call (the helpers are always inlined): the
// clones' differing vector ABIs do not matter.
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

// t = G g for one column (a, b, c) of a kernel slice.
#define VX_W4_KERNEL_COLUMN(t, a, b, c)                                                                                \
    do {                                                                                                               \
        t[0] = 0.25f * (a);                                                                                            \
        t[1] = -(1.0f / 6.0f) * ((a) + (b) + (c));                                                                     \
        t[2] = -(1.0f / 6.0f) * ((a) - (b) + (c));                                                                     \
        t[3] = (1.0f / 24.0f) * (a) + (1.0f / 12.0f) * (b) + (1.0f / 6.0f) * (c);                                      \
        t[4] = (1.0f / 24.0f) * (a) - (1.0f / 12.0f) * (b) + (1.0f / 6.0f) * (c);                                      \
        t[5] = (c);                                                                                                    \
    } while (0)

// U = G g G^T of `count` kernel slices of nine values into u[e·step + k],
// through `scratch` (27·count floats): the slices turned into nine rows of
// `count`, then G g per column, then the rows of U, each loop over k.
VX_CONV_CLONES void transform_slices4(const float* g, int64_t count, int64_t step, float* __restrict u,
                                      float* scratch) {
    float* __restrict rows = scratch;             // [9][count]
    float* __restrict t    = scratch + 9 * count; // [6][3][count]: G g
    for (int64_t k = 0; k < count; ++k) {
        for (int j = 0; j < 9; ++j) {
            rows[j * count + k] = g[k * 9 + j];
        }
    }
    for (int c = 0; c < 3; ++c) {
        const float* a  = rows + c * count;
        const float* b  = rows + (3 + c) * count;
        const float* cc = rows + (6 + c) * count;
        float*       t0 = t + c * count;
        int64_t      k  = 0;
        for (; k + 8 <= count; k += 8) {
            F8 col[6];
            VX_W4_KERNEL_COLUMN(col, load8(a + k), load8(b + k), load8(cc + k));
            for (int r = 0; r < 6; ++r) {
                store8(t0 + r * 3 * count + k, col[r]);
            }
        }
        for (; k < count; ++k) {
            float col[6];
            VX_W4_KERNEL_COLUMN(col, a[k], b[k], cc[k]);
            for (int r = 0; r < 6; ++r) {
                t0[r * 3 * count + k] = col[r];
            }
        }
    }
    for (int r = 0; r < 6; ++r) {
        const float* a  = t + (r * 3) * count;
        const float* b  = a + count;
        const float* cc = b + count;
        float*       ur = u + r * 6 * step;
        int64_t      k  = 0;
        for (; k + 8 <= count; k += 8) {
            F8 row[6];
            VX_W4_KERNEL_COLUMN(row, load8(a + k), load8(b + k), load8(cc + k));
            for (int c = 0; c < 6; ++c) {
                store8(ur + c * step + k, row[c]);
            }
        }
        for (; k < count; ++k) {
            float row[6];
            VX_W4_KERNEL_COLUMN(row, a[k], b[k], cc[k]);
            for (int c = 0; c < 6; ++c) {
                ur[c * step + k] = row[c];
            }
        }
    }
}

void transform_kernel4(ggml_tensor*, int ith, int nth, void* user) {
    W4Job&          job = *static_cast<W4Job*>(user);
    const Geometry& g   = job.g;
    const int64_t   kk  = job.plan.kk;
    int64_t         begin = 0, end = 0;
    thread_range(g.oc, ith, nth, &begin, &end);
    std::vector<float> row(job.w->type == GGML_TYPE_F32 ? 0 : size_t(kk * 9));
    std::vector<float> scratch(size_t(27 * kk));
    for (int64_t o = begin; o < end; ++o) {
        const float* g9 = nullptr;
        if (job.w->type == GGML_TYPE_F32) {
            g9 = static_cast<const float*>(job.w->data) + o * kk * 9;
        } else {
            ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(job.w->data) + o * kk * 9, row.data(), kk * 9);
            g9 = row.data();
        }
        transform_slices4(g9, kk, g.oc * kk, job.u + o * kk, scratch.data());
    }
}

// s = B^T d for one column d0..d5 of a patch.
#define VX_W4_INPUT_COLUMN(s, d0, d1, d2, d3, d4, d5)                                                                  \
    do {                                                                                                               \
        const auto a_ = (d4) - 4.0f * (d2), b_ = (d3) - 4.0f * (d1);                                                   \
        const auto c_ = (d4) - (d2), e_ = 2.0f * ((d3) - (d1));                                                        \
        s[0] = 4.0f * (d0) - 5.0f * (d2) + (d4);                                                                       \
        s[1] = a_ + b_;                                                                                                \
        s[2] = a_ - b_;                                                                                                \
        s[3] = c_ + e_;                                                                                                \
        s[4] = c_ - e_;                                                                                                \
        s[5] = 4.0f * (d1) - 5.0f * (d3) + (d5);                                                                       \
    } while (0)

// B^T d B of the patches of tiles [tx0, tx1) of one tile row, every patch
// inside the six input rows q (columns from 4·tx + off); point e of tile tx
// goes to dst[e·step + tx].
VX_CONV_CLONES void transform_row4(const float* const* q, int64_t off, int64_t tx0, int64_t tx1, int64_t step,
                                   float* dst) {
    int64_t tx = tx0;
    for (; tx + 8 <= tx1; tx += 8) { // eight tiles a vector
        float d[6][6][8];            // d[r][c][tile]
        for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < 6; ++c) {
                for (int i = 0; i < 8; ++i) {
                    d[r][c][i] = q[r][4 * (tx + i) + off + c];
                }
            }
        }
        F8 t[6][6];
        for (int c = 0; c < 6; ++c) {
            VX_W4_INPUT_COLUMN(t[c], load8(d[0][c]), load8(d[1][c]), load8(d[2][c]), load8(d[3][c]), load8(d[4][c]),
                               load8(d[5][c]));
        }
        for (int r = 0; r < 6; ++r) {
            F8 s[6];
            VX_W4_INPUT_COLUMN(s, t[0][r], t[1][r], t[2][r], t[3][r], t[4][r], t[5][r]);
            for (int c = 0; c < 6; ++c) {
                store8(dst + (r * 6 + c) * step + tx, s[c]);
            }
        }
    }
    for (; tx < tx1; ++tx) {
        const int64_t i = 4 * tx + off;
        float         t[6][6]; // t[c] = B^T of column c
        for (int c = 0; c < 6; ++c) {
            VX_W4_INPUT_COLUMN(t[c], q[0][i + c], q[1][i + c], q[2][i + c], q[3][i + c], q[4][i + c], q[5][i + c]);
        }
        for (int r = 0; r < 6; ++r) {
            float s[6];
            VX_W4_INPUT_COLUMN(s, t[0][r], t[1][r], t[2][r], t[3][r], t[4][r], t[5][r]);
            for (int c = 0; c < 6; ++c) {
                dst[(r * 6 + c) * step + tx] = s[c];
            }
        }
    }
}

// y = A^T m for one column m0..m5.
#define VX_W4_OUTPUT_COLUMN(y, m0, m1, m2, m3, m4, m5)                                                                 \
    do {                                                                                                               \
        const auto p_ = (m1) + (m2), q_ = (m1) - (m2), r_ = (m3) + (m4), s_ = (m3) - (m4);                             \
        y[0] = (m0) + p_ + r_;                                                                                         \
        y[1] = q_ + 2.0f * s_;                                                                                         \
        y[2] = p_ + 4.0f * r_;                                                                                         \
        y[3] = q_ + 8.0f * s_ + (m5);                                                                                  \
    } while (0)

// A^T M A of tiles [0, count) of one tile row into four rows of `ld` floats
// at y (four values each per tile); point e of tile i is m[e·step + i].
VX_CONV_CLONES void inverse_row4(const float* m, int64_t step, int64_t count, float* y, int64_t ld) {
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) { // eight tiles a vector
        F8 a[6][4];
        for (int c = 0; c < 6; ++c) {
            VX_W4_OUTPUT_COLUMN(a[c], load8(m + c * step + i), load8(m + (6 + c) * step + i),
                                load8(m + (12 + c) * step + i), load8(m + (18 + c) * step + i),
                                load8(m + (24 + c) * step + i), load8(m + (30 + c) * step + i));
        }
        for (int r = 0; r < 4; ++r) {
            F8 o[4];
            VX_W4_OUTPUT_COLUMN(o, a[0][r], a[1][r], a[2][r], a[3][r], a[4][r], a[5][r]);
            float v[4][8];
            for (int c = 0; c < 4; ++c) {
                store8(v[c], o[c]);
            }
            for (int j = 0; j < 8; ++j) {
                for (int c = 0; c < 4; ++c) {
                    y[r * ld + 4 * (i + j) + c] = v[c][j];
                }
            }
        }
    }
    for (; i < count; ++i) {
        float a[6][4]; // a[c] = A^T of column c
        for (int c = 0; c < 6; ++c) {
            VX_W4_OUTPUT_COLUMN(a[c], m[c * step + i], m[(6 + c) * step + i], m[(12 + c) * step + i],
                                m[(18 + c) * step + i], m[(24 + c) * step + i], m[(30 + c) * step + i]);
        }
        for (int r = 0; r < 4; ++r) {
            float o[4];
            VX_W4_OUTPUT_COLUMN(o, a[0][r], a[1][r], a[2][r], a[3][r], a[4][r], a[5][r]);
            for (int c = 0; c < 4; ++c) {
                y[r * ld + 4 * i + c] = o[c];
            }
        }
    }
}

#undef VX_W4_KERNEL_COLUMN
#undef VX_W4_INPUT_COLUMN
#undef VX_W4_OUTPUT_COLUMN
#pragma GCC diagnostic pop

// The chunk's patches of (channel, kernel frame) pairs, cut among the threads.
void transform_patches4(ggml_tensor*, int ith, int nth, void* user) {
    W4Job&             job = *static_cast<W4Job*>(user);
    const Geometry&    g   = job.g;
    const W4Plan&      p   = job.plan;
    const ggml_tensor* x   = job.x;
    const int64_t      tiles = (job.row1 - job.row0) * p.tw;
    const int64_t      lo    = std::min(p.tw, (g.p[0] + 3) / 4);
    const int64_t      hi =
        std::max(lo, std::min(p.tw, g.iw - 6 + g.p[0] < 0 ? int64_t(0) : (g.iw - 6 + g.p[0]) / 4 + 1));
    int64_t k0 = 0, k1 = 0;
    thread_range(p.kk, ith, nth, &k0, &k1);
    for (int64_t k = k0; k < k1; ++k) {
        const int64_t ic = k / g.kd, kz = k % g.kd;
        for (int64_t row = job.row0; row < job.row1; ++row) {
            const int64_t ty = row % p.th, z = row / p.th % g.od, b = row / p.th / g.od;
            const int64_t sz  = z * g.s[2] + kz * g.d[2] - g.p[2];
            float*        dst = job.v + k * tiles + (row - job.row0) * p.tw;
            if (sz < 0 || sz >= g.id) {
                for (int e = 0; e < kW4Points; ++e) {
                    std::fill(dst + e * p.v_step, dst + e * p.v_step + p.tw, 0.0f);
                }
                continue;
            }
            const auto*  plane = static_cast<const char*>(x->data) + sz * x->nb[2] + (b * g.c + ic) * x->nb[3];
            const float* rows[6];
            for (int r = 0; r < 6; ++r) {
                const int64_t iy = 4 * ty - g.p[1] + r;
                rows[r] = iy >= 0 && iy < g.ih ? reinterpret_cast<const float*>(plane + iy * x->nb[1])
                                               : job.zeros.data();
            }
            transform_row4(rows, -g.p[0], lo, hi, p.v_step, dst);
            // Patches that reach past the left or right edge.
            for (int64_t tx = 0; tx < p.tw; ++tx) {
                if (tx == lo) {
                    tx = hi;
                    if (tx >= p.tw) {
                        break;
                    }
                }
                float        q[6][6];
                const float* qr[6];
                for (int r = 0; r < 6; ++r) {
                    for (int c = 0; c < 6; ++c) {
                        const int64_t ix = 4 * tx - g.p[0] + c;
                        q[r][c]          = ix >= 0 && ix < g.iw ? rows[r][ix] : 0.0f;
                    }
                    qr[r] = q[r];
                }
                transform_row4(qr, 0, 0, 1, p.v_step, dst + tx);
            }
        }
    }
}

// One point's product for a block of output channels per work item.
void products4(ggml_tensor*, int ith, int, void* user) {
    W4Job& job = *static_cast<W4Job*>(user);
    if (ith >= job.threads) {
        return;
    }
    const Geometry& g     = job.g;
    const W4Plan&   p     = job.plan;
    const int64_t   tiles = (job.row1 - job.row0) * p.tw;
    for (int64_t t = job.next.fetch_add(1); t < kW4Points * p.oc_blocks; t = job.next.fetch_add(1)) {
        const int64_t e = t / p.oc_blocks;
        int64_t       oc0 = 0, oc1 = 0;
        thread_range(g.oc, static_cast<int>(t % p.oc_blocks), static_cast<int>(p.oc_blocks), &oc0, &oc1);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(oc1 - oc0), static_cast<int>(tiles),
                    static_cast<int>(p.kk), 1.0f, job.u + (e * g.oc + oc0) * p.kk, static_cast<int>(p.kk),
                    job.v + e * p.v_step, static_cast<int>(tiles), 0.0f, job.m + e * p.m_step + oc0 * tiles,
                    static_cast<int>(tiles));
    }
}

// Y = A^T M A of the chunk, output channels cut among the threads.
void inverse4(ggml_tensor*, int ith, int nth, void* user) {
    W4Job&          job   = *static_cast<W4Job*>(user);
    const Geometry& g     = job.g;
    const W4Plan&   p     = job.plan;
    const int64_t   tiles = (job.row1 - job.row0) * p.tw;
    const int64_t   frame = g.oh * g.ow;
    const int64_t   ldc   = g.od * frame;
    const int64_t   ld    = 4 * p.tw;
    std::vector<float> block(size_t(4 * ld)); // one tile row of output
    int64_t            oc0 = 0, oc1 = 0;
    thread_range(g.oc, ith, nth, &oc0, &oc1);
    for (int64_t o = oc0; o < oc1; ++o) {
        for (int64_t row = job.row0; row < job.row1; ++row) {
            const int64_t ty = row % p.th, z = row / p.th % g.od, b = row / p.th / g.od;
            float*        plane = job.out + (b * g.oc + o) * ldc + z * frame;
            inverse_row4(job.m + o * tiles + (row - job.row0) * p.tw, p.m_step, p.tw, block.data(), ld);
            for (int64_t r = 0; r < 4 && 4 * ty + r < g.oh; ++r) {
                std::memcpy(plane + (4 * ty + r) * g.ow, block.data() + r * ld, size_t(g.ow) * sizeof(float));
            }
        }
    }
}

ggml_status execute_winograd4(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                              const Geometry& g, int threads) {
    W4Job job;
    job.g       = g;
    job.w       = node->src[0];
    job.x       = node->src[1];
    job.threads = threads;
    job.plan    = plan_winograd4(g);
    job.zeros.assign(size_t(g.iw + 8), 0.0f);
    const W4Plan& p = job.plan;
    StepMemory    memory;
    if (!memory.reserve(node, winograd4_floats(g, p) * sizeof(float))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.u   = reinterpret_cast<float*>(memory.data());
    job.v   = job.u + kW4Points * g.oc * p.kk;
    job.m   = job.v + kW4Points * p.v_step;
    job.out = memory.out();
    ggml_status status = run(ctx->backend, node, transform_kernel4, &job);
    for (int64_t row0 = 0; row0 < p.all_rows && status == GGML_STATUS_SUCCESS; row0 += p.rows) {
        job.row0 = row0;
        job.row1 = std::min(p.all_rows, row0 + p.rows);
        job.next = 0;
        status   = run(ctx->backend, node, transform_patches4, &job);
        if (status == GGML_STATUS_SUCCESS) {
            status = run(ctx->backend, node, products4, &job);
        }
        if (status == GGML_STATUS_SUCCESS) {
            status = run(ctx->backend, node, inverse4, &job);
        }
    }
    if (status == GGML_STATUS_SUCCESS) {
        memory.finish();
    }
    return status;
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

bool time_winograd_fits(const Geometry& g, const ggml_tensor* x) {
    return pointwise_fits(g, x) && g.kd == 3 && g.s[2] == 1 && g.d[2] == 1 && g.od >= 2;
}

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
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(oc1 - oc0),
                    static_cast<int>(job.count), static_cast<int>(g.c), 1.0f, u + (e * g.oc + oc0) * g.c,
                    static_cast<int>(g.c), job.base + p.v + e * g.c * job.count, static_cast<int>(job.count), 0.0f,
                    job.base + p.mm + (e * g.oc + oc0) * job.count, static_cast<int>(job.count));
    }
}

// Output frame z0 + r = sum_e A^T[r][e] M_e, the frames inside the output only.
VX_CONV_CLONES void inverse_frames(const float* m, int n, const float (*at)[6], int rows, int64_t count, int64_t step,
                                   float* const* dst) {
    for (int r = 0; r < rows; ++r) {
        float* y = dst[r];
        std::fill(y, y + count, 0.0f);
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
                       g.oc * job.count, dst);
    }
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

// ---- 3x3 in space, stride 1, at most four output channels: direct sums -----------------
//
// A product one to four rows tall would run far below speed: each output
// pixel instead sums its terms in vector registers, sixteen pixels of a row
// for each output channel at a time. A work item is a band of output rows of
// every frame of one image, input channels in blocks whose rows stay in
// cache while the frames reuse them (partial sums go through the output
// between blocks). Each output sums its terms in the same order whatever the
// thread count.

constexpr int64_t kDirectMaxOut   = 4;
constexpr int64_t kDirectChannels = 8;  // input channels of a block
constexpr int64_t kDirectRows     = 4;  // output rows of a work item, in every frame

bool direct_fits(const Geometry& g) {
    return winograd_fits(g) && g.oc <= kDirectMaxOut;
}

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
// values x + off .. x + off + 2. Pixels [x0, x1) read inside every row.
template <int N>
inline __attribute__((always_inline)) void direct_row_n(const float* const* rows, int64_t count, const float* w,
                                                        int64_t ws, int64_t width, int64_t iw, int64_t off,
                                                        int64_t x0, int64_t x1, bool first, float* const* out) {
    int64_t x = x0;
    // Blocks of sixteen pixels; the last one ends at x1 and keeps only the
    // pixels no block before it took.
    for (int64_t done = x0; done < x1 && x1 - x0 >= 16; done = x) {
        x = std::min(done + 16, x1) - 16;
        F8 acc[N][2];
        for (int o = 0; o < N; ++o) {
            acc[o][0] = first ? F8{} : load8(out[o] + x);
            acc[o][1] = first ? F8{} : load8(out[o] + x + 8);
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
            float acc = first ? 0.0f : out[o][px];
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
    case 1: direct_row_n<1>(rows, count, w, ws, width, iw, off, x0, x1, first, out); break;                            \
    case 2: direct_row_n<2>(rows, count, w, ws, width, iw, off, x0, x1, first, out); break;                            \
    case 3: direct_row_n<3>(rows, count, w, ws, width, iw, off, x0, x1, first, out); break;                            \
    default: direct_row_n<4>(rows, count, w, ws, width, iw, off, x0, x1, first, out); break;                           \
    }

void direct_row_plain(int n, const float* const* rows, int64_t count, const float* w, int64_t ws, int64_t width,
                      int64_t iw, int64_t off, int64_t x0, int64_t x1, bool first, float* const* out) {
    VX_DIRECT_ROW_BODY
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The sums are all multiply-adds: built for AVX2 with FMA too, and picked
// when the processor has both.
__attribute__((target("avx2,fma"))) void direct_row_fma(int n, const float* const* rows, int64_t count,
                                                         const float* w, int64_t ws, int64_t width, int64_t iw,
                                                         int64_t off, int64_t x0, int64_t x1, bool first,
                                                         float* const* out) {
    VX_DIRECT_ROW_BODY
}

void direct_row(int n, const float* const* rows, int64_t count, const float* w, int64_t ws, int64_t width,
                int64_t iw, int64_t off, int64_t x0, int64_t x1, bool first, float* const* out) {
    static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    (fma ? direct_row_fma : direct_row_plain)(n, rows, count, w, ws, width, iw, off, x0, x1, first, out);
}
#else
void direct_row(int n, const float* const* rows, int64_t count, const float* w, int64_t ws, int64_t width,
                int64_t iw, int64_t off, int64_t x0, int64_t x1, bool first, float* const* out) {
    direct_row_plain(n, rows, count, w, ws, width, iw, off, x0, x1, first, out);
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
    for (int64_t o = 0; o < g.oc; ++o) {
        out[o] = job.out + ((b * g.oc + o) * g.od + z) * g.oh * g.ow + y * g.ow;
    }
    // Output pixels whose three columns lie inside the input.
    const int64_t x0 = std::min(g.ow, int64_t(g.p[0]));
    const int64_t x1 = std::max(x0, std::min(g.ow, g.iw - 2 + g.p[0]));
    direct_row(static_cast<int>(g.oc), rows, count, w, count * 3, g.ow, g.iw, -g.p[0], x0, x1, ic0 == 0, out);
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

namespace {

ggml_status execute_winograd(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                             const Geometry& g, int threads) {
    WinoJob job;
    job.g       = g;
    job.w       = node->src[0];
    job.x       = node->src[1];
    job.threads = threads;
    job.plan    = plan_winograd(g);
    job.zeros.assign(size_t(g.iw + 4), 0.0f);
    const size_t u_bytes   = size_t(16 * g.oc * job.plan.kk) * sizeof(float);
    const size_t buf_bytes = size_t(threads * (job.plan.v_floats + job.plan.m_floats)) * sizeof(float);
    StepMemory   memory;
    if (!memory.reserve(node, u_bytes + buf_bytes)) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.u       = reinterpret_cast<float*>(memory.data());
    job.buffers = reinterpret_cast<float*>(memory.data() + u_bytes);
    job.out     = memory.out();
    return run_two_passes(ctx, run, node, transform_kernel, winograd, &job, memory);
}

} // namespace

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

} // namespace vx_cpu
