// Winograd products of the CPU's 3-D convolution kernel for kernels 3x3 in
// space with stride 1 there: F(2x2, 3x3), each thread transforming the
// patches of its own tiles, and F(4x4, 3x3) on patches the threads share.

#include "core/cpu/conv3d_ways.h"
#include "core/cpu/conv3d.h"
#include "core/cpu/product_packed.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace vx_cpu::conv3d {

namespace {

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

struct WinoPlan {
    int64_t tw = 1, th = 1;     // tiles across and down one output frame
    int64_t all_rows   = 1;     // tile rows of every output frame, one after the other
    int64_t image_rows = 1;     // of them, of one image: work tiles never span two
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
    p.image_rows       = g.od * p.th;
    // Work tiles of `rows` tile rows for a block of output channels: the
    // threads should stay busy to the end, and each product should be wide in
    // both its extents (each call packs both operands once).
    const int64_t most_rows = std::clamp<int64_t>((kWinoTiles + p.tw - 1) / p.tw, 1, p.image_rows);
    const int64_t most_oc   = std::max<int64_t>(1, g.oc / kMinChannels);
    double        best      = -1.0;
    for (int64_t ob = 1; ob <= most_oc; ++ob) {
        for (int64_t rows = most_rows; rows >= 1; --rows) {
            if (rows < most_rows && rows * p.tw < 64) {
                break;
            }
            const int64_t items   = g.n * ((p.image_rows + rows - 1) / rows) * ob;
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
    p.row_blocks        = (p.image_rows + p.rows - 1) / p.rows; // per image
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
    const int64_t   total = g.n * p.row_blocks * p.oc_blocks;
    for (int64_t t = job.next.fetch_add(1); t < total; t = job.next.fetch_add(1)) {
        const int64_t ob    = t % p.oc_blocks;
        const int64_t image = t / p.oc_blocks / p.row_blocks, rb = t / p.oc_blocks % p.row_blocks;
        const int64_t row0  = image * p.image_rows + rb * p.rows;
        const int64_t row1  = std::min((image + 1) * p.image_rows, row0 + p.rows);
        const int64_t tiles = (row1 - row0) * p.tw;
        int64_t       oc0 = 0, oc1 = 0;
        thread_range(g.oc, static_cast<int>(ob), static_cast<int>(p.oc_blocks), &oc0, &oc1);
        const int64_t ocs = oc1 - oc0;
        for (int64_t k0 = 0; k0 < p.kk; k0 += p.kc) {
            const int64_t k1 = std::min(p.kk, k0 + p.kc);
            transform_patches(job, row0, row1, k0, k1, v);
            for (int e = 0; e < 16; ++e) {
                matrix_product(ocs, tiles, k1 - k0, job.u + e * g.oc * p.kk + k0 * g.oc + oc0 * (k1 - k0), k1 - k0,
                               v + e * ((k1 - k0) * tiles + kWinoSkew), tiles, m + e * (ocs * tiles + kWinoSkew), tiles,
                               k0 != 0);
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
                add_bias(g, oc0 + o, y0, (y + 1 < g.oh ? 2 : 1) * g.ow);
            }
        }
    }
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
// channels back from the transform points. A transformed kernel larger than
// its budget is made and used a group of those products at a time, between
// the patches and the way back, for every chunk: the products stay the same.

constexpr int kW4Points = 36;
// Bytes of the transformed patches of one chunk.
constexpr int64_t kW4ChunkBytes = int64_t(24) << 20;
// Bytes of the transformed kernel held at once, unless a test sets another.
constexpr size_t kW4KernelBudget = size_t(512) << 20;

std::atomic<size_t> g_kernel_budget{kW4KernelBudget};

struct W4Plan {
    int64_t tw = 1, th = 1;  // tiles across and down one output frame
    int64_t all_rows = 1;    // tile rows of every output frame, one after the other
    int64_t image_rows = 1;  // of them, of one image: chunks never span two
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
    p.all_rows   = g.n * g.od * p.th;
    p.image_rows = g.od * p.th;
    p.rows = std::clamp<int64_t>(kW4ChunkBytes / int64_t(sizeof(float) * kW4Points * p.kk * p.tw), 1, p.image_rows);
    const int64_t chunks = (p.image_rows + p.rows - 1) / p.rows;
    p.rows               = (p.image_rows + chunks - 1) / chunks;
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

// The products' items, blocks of output channels outer and transform points
// inner (item ob·36 + e), in groups of consecutive items whose transformed
// kernels (each [OC of the block][C·KD]) fit the budget together: all of
// them when they fit, else as many as fit of the largest, rounded down to a
// multiple of the thread count when that leaves some (each group's products
// are one pass over the threads), at least one. Each item's product stays the
// same whatever the grouping.
struct W4Groups {
    std::vector<int64_t> first;  // first item of each group, then the item count
    std::vector<int64_t> offset; // per item: floats from the start of its group's kernel
    int64_t              u_floats = 0; // of the largest group
};

W4Groups group_items(const Geometry& g, const W4Plan& p, size_t budget, int threads) {
    W4Groups      r;
    const int64_t items   = kW4Points * p.oc_blocks;
    const int64_t limit   = static_cast<int64_t>(std::min<size_t>(budget / sizeof(float), size_t(INT64_MAX)));
    const int64_t largest = (g.oc + p.oc_blocks - 1) / p.oc_blocks * p.kk;
    int64_t       fit     = kW4Points * g.oc * p.kk <= limit ? items : std::max<int64_t>(1, limit / largest);
    if (fit < items && fit >= threads) {
        fit -= fit % threads;
    }
    int64_t filled = 0;
    r.offset.resize(size_t(items));
    for (int64_t i = 0; i < items; ++i) {
        int64_t oc0 = 0, oc1 = 0;
        thread_range(g.oc, static_cast<int>(i / kW4Points), static_cast<int>(p.oc_blocks), &oc0, &oc1);
        const int64_t floats = (oc1 - oc0) * p.kk;
        if (i % fit == 0) {
            r.first.push_back(i);
            filled = 0;
        }
        r.offset[size_t(i)] = filled;
        filled += floats;
        r.u_floats = std::max(r.u_floats, filled);
    }
    r.first.push_back(items);
    return r;
}

size_t winograd4_floats(const W4Plan& p, const W4Groups& groups) {
    return size_t(groups.u_floats + kW4Points * (p.v_step + p.m_step));
}

struct W4Job {
    Geometry             g;
    W4Plan               plan;
    const ggml_tensor*   w   = nullptr;
    const ggml_tensor*   x   = nullptr;
    float*               u   = nullptr; // the group's items, each [OC of its block][C·KD]
    const int64_t*       offset = nullptr; // per item: where its kernel starts in u
    int64_t              item0 = 0, item1 = 0; // the group's items
    float*               v   = nullptr; // [36][C·KD][tiles of a chunk], points v_step apart
    float*               m   = nullptr; // [36][OC][tiles of a chunk], points m_step apart
    float*               out = nullptr;
    std::vector<float>   zeros; // a zero input row with its padding
    int64_t              row0 = 0, row1 = 0; // the chunk's tile rows
    int                  threads = 0;
    std::atomic<int64_t> next{0};
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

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

// Points [e0, e1) of U = G g G^T of `count` kernel slices of nine values
// into u[(e - e0)·step + k], through `scratch` (27·count floats): the slices
// turned into nine rows of `count`, then G g per column, then the rows of U,
// each loop over k.
VX_CONV_CLONES void transform_slices4(const float* g, int64_t count, int e0, int e1, int64_t step,
                                      float* __restrict u, float* scratch) {
    float* __restrict rows = scratch;             // [9][count]
    float* __restrict t    = scratch + 9 * count; // [6][3][count]: G g
    const int r0 = e0 / 6, r1 = (e1 + 5) / 6;     // the rows of U wanted, and of G g
    for (int64_t k0 = 0; k0 < count; k0 += 64) { // 64 slices a block: reads from L1, whole vectors written
        const int64_t k1 = std::min(count, k0 + 64);
        for (int j = 0; j < 9; ++j) {
            float* __restrict dst = rows + j * count;
            for (int64_t k = k0; k < k1; ++k) {
                dst[k] = g[k * 9 + j];
            }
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
            for (int r = r0; r < r1; ++r) {
                store8(t0 + r * 3 * count + k, col[r]);
            }
        }
        for (; k < count; ++k) {
            float col[6];
            VX_W4_KERNEL_COLUMN(col, a[k], b[k], cc[k]);
            for (int r = r0; r < r1; ++r) {
                t0[r * 3 * count + k] = col[r];
            }
        }
    }
    for (int r = r0; r < r1; ++r) {
        const int c0 = std::clamp(e0 - r * 6, 0, 6), c1 = std::clamp(e1 - r * 6, 0, 6); // the row's points
        if (c0 >= c1) {
            continue;
        }
        const float* a  = t + (r * 3) * count;
        const float* b  = a + count;
        const float* cc = b + count;
        float*       ur = u + (r * 6 + c0 - e0) * step; // point r·6 + c0
        int64_t      k  = 0;
        for (; k + 8 <= count; k += 8) {
            F8 row[6];
            VX_W4_KERNEL_COLUMN(row, load8(a + k), load8(b + k), load8(cc + k));
            for (int c = c0; c < c1; ++c) {
                store8(ur + (c - c0) * step + k, row[c]);
            }
        }
        for (; k < count; ++k) {
            float row[6];
            VX_W4_KERNEL_COLUMN(row, a[k], b[k], cc[k]);
            for (int c = c0; c < c1; ++c) {
                ur[(c - c0) * step + k] = row[c];
            }
        }
    }
}

// The transformed kernel of the group's items, output channels cut among the
// threads.
void transform_kernel4(ggml_tensor*, int ith, int nth, void* user) {
    W4Job&          job = *static_cast<W4Job*>(user);
    const Geometry& g   = job.g;
    const int64_t   kk  = job.plan.kk;
    const int       nb  = static_cast<int>(job.plan.oc_blocks);
    const int       ob0 = static_cast<int>(job.item0 / kW4Points), ob1 = static_cast<int>((job.item1 - 1) / kW4Points);
    int64_t         first = 0, last = 0, unused = 0; // the group's output channels
    thread_range(g.oc, ob0, nb, &first, &unused);
    thread_range(g.oc, ob1, nb, &unused, &last);
    int64_t begin = 0, end = 0;
    thread_range(last - first, ith, nth, &begin, &end);
    begin += first, end += first;
    std::vector<float> row(job.w->type == GGML_TYPE_F32 ? 0 : size_t(kk * 9));
    std::vector<float> scratch(size_t(27 * kk));
    for (int ob = ob0; ob <= ob1; ++ob) {
        int64_t oc0 = 0, oc1 = 0;
        thread_range(g.oc, ob, nb, &oc0, &oc1);
        // The block's points in the group.
        const int64_t i0 = std::max(job.item0, ob * int64_t(kW4Points));
        const int64_t i1 = std::min(job.item1, (ob + 1) * int64_t(kW4Points));
        for (int64_t o = std::max(begin, oc0); o < std::min(end, oc1); ++o) {
            const float* g9 = nullptr;
            if (job.w->type == GGML_TYPE_F32) {
                g9 = static_cast<const float*>(job.w->data) + o * kk * 9;
            } else {
                ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(job.w->data) + o * kk * 9, row.data(), kk * 9);
                g9 = row.data();
            }
            transform_slices4(g9, kk, static_cast<int>(i0 - ob * kW4Points), static_cast<int>(i1 - ob * kW4Points),
                              (oc1 - oc0) * kk, job.u + job.offset[i0] + (o - oc0) * kk, scratch.data());
        }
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

// The group's products, one point for a block of output channels per item.
void products4(ggml_tensor*, int ith, int, void* user) {
    W4Job& job = *static_cast<W4Job*>(user);
    if (ith >= job.threads) {
        return;
    }
    const Geometry& g     = job.g;
    const W4Plan&   p     = job.plan;
    const int64_t   tiles = (job.row1 - job.row0) * p.tw;
    // The packed products, AVX2 ones on AVX-512 machines too: measured on a
    // 15-core AVX-512 machine (two 256-bit FMA units), the register blocks of
    // product_f32 ran these products at about half their speed (1.3 to 2
    // times the whole convolution's time from 64 to 512 channels), reading
    // the patches in place from the second-level cache for every six output
    // channels where the packed ones keep a block of them in the first.
    for (int64_t t = job.item0 + job.next.fetch_add(1); t < job.item1; t = job.item0 + job.next.fetch_add(1)) {
        const int64_t e = t % kW4Points;
        int64_t       oc0 = 0, oc1 = 0;
        thread_range(g.oc, static_cast<int>(t / kW4Points), static_cast<int>(p.oc_blocks), &oc0, &oc1);
        matrix_product(oc1 - oc0, tiles, p.kk, job.u + job.offset[t], p.kk, job.v + e * p.v_step, tiles,
                       job.m + e * p.m_step + oc0 * tiles, tiles, false);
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
                put_outputs(g, o, block.data() + r * ld, g.ow, plane + (4 * ty + r) * g.ow);
            }
        }
    }
}

} // namespace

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


ggml_status execute_winograd4(const ggml_ext_execution_context* ctx, ggml_ext_cpu_parallel_t run, ggml_tensor* node,
                              const Geometry& g, int threads) {
    W4Job job;
    job.g       = g;
    job.w       = node->src[0];
    job.x       = node->src[1];
    job.threads = threads;
    job.plan    = plan_winograd4(g);
    job.zeros.assign(size_t(g.iw + 8), 0.0f);
    const W4Plan&  p      = job.plan;
    const W4Groups groups = group_items(g, p, conv_3d_kernel_budget(), threads);
    StepMemory     memory;
    if (!memory.reserve(node, winograd4_floats(p, groups) * sizeof(float))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.u      = reinterpret_cast<float*>(memory.data());
    job.v      = job.u + groups.u_floats;
    job.m      = job.v + kW4Points * p.v_step;
    job.offset = groups.offset.data();
    job.out    = memory.out();
    // One group: its kernel serves every chunk. Several: each chunk's patches
    // serve every group, whose kernel is made anew for the chunk.
    const size_t n_groups = groups.first.size() - 1;
    ggml_status  status   = GGML_STATUS_SUCCESS;
    if (n_groups == 1) {
        job.item0 = 0;
        job.item1 = groups.first[1];
        status    = run(ctx->backend, node, transform_kernel4, &job);
    }
    // Chunks of one image at a time: an image's products are the same whatever it is batched with.
    for (int64_t row0 = 0; row0 < p.all_rows && status == GGML_STATUS_SUCCESS;
         row0 = std::min(row0 + p.rows, (row0 / p.image_rows + 1) * p.image_rows)) {
        job.row0 = row0;
        job.row1 = std::min((row0 / p.image_rows + 1) * p.image_rows, row0 + p.rows);
        status   = run(ctx->backend, node, transform_patches4, &job);
        for (size_t i = 0; i < n_groups && status == GGML_STATUS_SUCCESS; ++i) {
            job.item0 = groups.first[i];
            job.item1 = groups.first[i + 1];
            job.next  = 0;
            if (n_groups > 1) {
                status = run(ctx->backend, node, transform_kernel4, &job);
            }
            if (status == GGML_STATUS_SUCCESS) {
                status = run(ctx->backend, node, products4, &job);
            }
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

} // namespace vx_cpu::conv3d

namespace vx_cpu {

size_t conv_3d_kernel_budget() { return conv3d::g_kernel_budget.load(); }

void set_conv_3d_kernel_budget(size_t bytes) { conv3d::g_kernel_budget.store(bytes); }

} // namespace vx_cpu
