// Large matrix products of F32 activations. The tensor library's own
// product reaches well under half of the F32 peak on the products of
// diffusion networks (thousands of tokens against wide layers). With AVX2
// the threads of the CPU back-end take tiles of the result in turn and
// compute each with packed_product, which widens a block of weight rows at
// a time while packing it (Q8_0 and BF16 weights at the speed of F32 ones,
// faster than OpenBLAS on widened panels was); without it each tile
// is a single-threaded OpenBLAS product, the tile's weights widened by the
// thread into a panel of its own. Either way no second pool of threads
// competes with the back-end's (OpenBLAS's own threads spin between calls
// and slowed the back-end's operations down), the extra memory stays
// bounded whatever the layer's size, and activations stay F32 (the
// library's own product would round them to the weight's dot type first)
// except with quantised weights on AVX2: there every thread first quantises
// some of the activation rows to 8 bits in blocks of 32, and the tiles are
// integer products (product_int8.h).

#include "core/cpu/mul_mat_blas.h"

#include "core/cpu/kernel_support.h"
#include "core/cpu/product_int8.h"
#include "core/cpu/product_packed.h"
#include "ggml-cpu.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace vx_cpu {

namespace {

// Each extent of a product (rows of activations, weight rows, shared width)
// must reach this for OpenBLAS to be faster than the library's own kernels.
constexpr int64_t kMinExtent = 32;
// And the whole product this many multiply-adds.
constexpr int64_t kMinWork = int64_t(1) << 24;
// Bytes of one thread's panel of widened weights.
constexpr int64_t kPanelBytes = int64_t(4) << 20;
// Rows of a tile: weight rows, and activation rows when those are cut too.
constexpr int64_t kMinRows = 32;
// packed_product's tiles: at most kOwnRows weight rows by kOwnTokens
// activation rows, and when cut finer to give every thread work, at least
// kOwnMinN weight rows by kOwnMinM activation rows.
constexpr int64_t kOwnRows   = 128;
constexpr int64_t kOwnTokens = 192;
constexpr int64_t kOwnMinN   = 64;
constexpr int64_t kOwnMinM   = 48;

// Whether the products run on packed_product rather than OpenBLAS.
bool own_products() {
    return packed_product_available();
}

// The weight types the kernel takes: those of the packed product, and on
// AVX2 those of the integer products (measured against the library's own
// products on an 8-core AVX2 machine: F16, with its tiled half-precision
// kernels, is faster there and stays with the back-end).
bool widened_type(ggml_type type) {
    return packed_product_type(type) || (own_products() && int8_product_type(type));
}

// Whether the tiles are integer products of quantised activations.
bool integer_products(const ggml_tensor* weight) {
    return own_products() && int8_product_type(weight->type);
}

int64_t panel_rows(const ggml_tensor* weight) {
    const int64_t rows = kPanelBytes / (weight->ne[0] * int64_t(sizeof(float)));
    return std::min(weight->ne[1], std::max(rows, kMinExtent));
}

size_t panel_bytes(const ggml_tensor* weight) {
    if (integer_products(weight)) {
        return int8_product_scratch_bytes(weight->ne[1]);
    }
    if (own_products()) {
        return packed_product_scratch_floats(weight->ne[1]) * sizeof(float);
    }
    return weight->type == GGML_TYPE_F32 ? 0 : static_cast<size_t>(panel_rows(weight) * weight->ne[0]) * sizeof(float);
}

// Bytes of the activations quantised for integer products (none for the
// other weight types).
size_t quantized_bytes(const ggml_tensor* weight, const ggml_tensor* x) {
    if (!integer_products(weight)) {
        return 0;
    }
    return static_cast<size_t>(x->ne[2] * x->ne[3]) * int8_rows_bytes(int8_padded_rows(x->ne[1]), x->ne[0], weight->type);
}

void widen_row(const ggml_tensor* weight, const uint8_t* row, float* out) {
    const int64_t k = weight->ne[0];
    switch (weight->type) {
        case GGML_TYPE_BF16:
            ggml_cpu_bf16_to_fp32(reinterpret_cast<const ggml_bf16_t*>(row), out, k);
            break;
        default:
            ggml_get_type_traits(weight->type)->to_float(row, out, k);
            break;
    }
}

struct ProductJob {
    const ggml_tensor*   w       = nullptr;
    const ggml_tensor*   x       = nullptr;
    const ggml_tensor*   node    = nullptr;
    uint8_t*             out     = nullptr; // where the result goes, with the node's strides
    uint8_t*             scratch = nullptr; // one panel per thread
    int                  threads = 0;       // thread count the scratch was sized for
    int64_t              tiles_n = 1;       // blocks of weight rows per weight plane
    int64_t              tiles_m = 1;       // blocks of activation rows per block of weight rows
    bool                 own     = false;   // packed_product instead of OpenBLAS
    uint8_t*             quantized = nullptr; // activation planes for int8_product, padded rows each
    int64_t              padded    = 0;       // rows of each plane there
    std::atomic<int64_t> next{0};           // next tile to take
};

void count_threads(ggml_tensor*, int ith, int nth, void* user) {
    if (ith == 0) {
        *static_cast<int*>(user) = nth;
    }
}

// Cuts the product into about three tiles per thread: blocks of weight rows
// first (each no wider than a panel), blocks of activation rows only when the
// weight rows run short. Threads take tiles in turn, so a thread the system
// holds back delays only its own tile.
void plan_tiles(ProductJob& job) {
    const int64_t n = job.w->ne[1], m = job.x->ne[1];
    const int64_t planes   = job.w->ne[2] * job.w->ne[3];
    const int64_t wanted   = std::max<int64_t>(1, (3 * job.threads + planes - 1) / planes);
    if (job.own) {
        // Blocks of up to 128 weight rows (a packed block of them stays in
        // the core's cache) and 192 activation rows (many tiles even out
        // threads that start late or run slower); shorter blocks of
        // activation rows when the tiles are too few, then narrower blocks
        // of weight rows.
        job.tiles_n = (n + kOwnRows - 1) / kOwnRows;
        job.tiles_m = (m + kOwnTokens - 1) / kOwnTokens;
        if (job.tiles_n * job.tiles_m < wanted) {
            job.tiles_m = std::max(job.tiles_m, std::min((wanted + job.tiles_n - 1) / job.tiles_n, m / kOwnMinM));
        }
        if (job.tiles_n * job.tiles_m < wanted) {
            job.tiles_n = std::max<int64_t>(
                1, std::min((n + kOwnMinN - 1) / kOwnMinN, (wanted + job.tiles_m - 1) / job.tiles_m));
        }
        return;
    }
    const int64_t by_panel = (n + panel_rows(job.w) - 1) / panel_rows(job.w);
    job.tiles_n = std::max(by_panel, std::min(wanted, std::max<int64_t>(1, n / kMinRows)));
    job.tiles_m = std::max<int64_t>(1, std::min(wanted / job.tiles_n, m / kMinRows));
}

// Plane p of the quantised activations.
Int8Rows quantized_plane(const ProductJob& job, int64_t p) {
    const int64_t k = job.x->ne[0];
    return int8_rows(job.quantized + p * int8_rows_bytes(job.padded, k, job.w->type), job.padded, k, job.w->type);
}

// Quantises the activation rows for int8_product: thread ith takes a range
// of all planes' padded rows (rows past a plane's end are zeros).
void quantize_activations(ggml_tensor*, int ith, int nth, void* user) {
    ProductJob&        job = *static_cast<ProductJob*>(user);
    const ggml_tensor* x   = job.x;
    const int64_t      k = x->ne[0], m = x->ne[1], planes = x->ne[2] * x->ne[3];
    int64_t            r0 = 0, r1 = 0;
    thread_range(planes * job.padded, ith, nth, &r0, &r1);
    for (int64_t r = r0; r < r1;) {
        const int64_t  p = r / job.padded, i = r % job.padded;
        const int64_t  end   = std::min(r1, (p + 1) * job.padded);
        const Int8Rows at    = int8_rows_from(quantized_plane(job, p), k, i);
        const int64_t  real  = std::max<int64_t>(0, std::min(end - r, m - i));
        if (real > 0) {
            const auto* xp = static_cast<const uint8_t*>(x->data) + (p % x->ne[2]) * x->nb[2] + (p / x->ne[2]) * x->nb[3];
            quantize_rows(reinterpret_cast<const float*>(xp + i * x->nb[1]), static_cast<int64_t>(x->nb[1] / sizeof(float)),
                          real, k, at);
        }
        const int64_t pad = end - r - real, kb = k / 32;
        if (pad > 0) {
            if (at.q != nullptr) {
                std::memset(at.q + real * k, 0, static_cast<size_t>(pad * k) * sizeof(int16_t));
            } else {
                std::memset(at.bytes + real * k, 0, static_cast<size_t>(pad * k));
            }
            std::memset(at.scale + real * kb, 0, static_cast<size_t>(pad * kb) * sizeof(float));
            std::memset(at.sum + real * kb, 0, static_cast<size_t>(pad * kb) * sizeof(float));
            if (at.half != nullptr) {
                std::memset(at.half + real * 2 * kb, 0, static_cast<size_t>(pad * 2 * kb) * sizeof(float));
            }
        }
        r = end;
    }
}

void product(ggml_tensor*, int ith, int nth, void* user) {
    ProductJob&        job = *static_cast<ProductJob*>(user);
    const ggml_tensor* w   = job.w;
    const ggml_tensor* x   = job.x;
    if (ith >= job.threads) {
        return;
    }
    const int64_t k = w->ne[0], n = w->ne[1], m = x->ne[1];
    const bool    widen = w->type != GGML_TYPE_F32 && !job.own;
    float*        mine  = reinterpret_cast<float*>(job.scratch + ith * panel_bytes(w));
    const int64_t r2 = x->ne[2] / w->ne[2], r3 = x->ne[3] / w->ne[3];
    const int     ldx = static_cast<int>(x->nb[1] / sizeof(float));
    const int     ldo = static_cast<int>(job.node->nb[1] / sizeof(float));
    const int64_t per_plane = job.tiles_n * job.tiles_m;
    const int64_t tiles     = per_plane * w->ne[2] * w->ne[3];
    for (int64_t t = job.next.fetch_add(1); t < tiles; t = job.next.fetch_add(1)) {
        const int64_t i02 = (t / per_plane) % w->ne[2], i03 = t / per_plane / w->ne[2];
        const int64_t tn = (t % per_plane) / job.tiles_m, tm = t % job.tiles_m;
        int64_t       n0 = 0, n1 = 0, m0 = 0, m1 = 0;
        if (job.own) {
            // Whole register blocks: sixteen weight rows, six activation rows.
            const int64_t bn = (n + job.tiles_n * 16 - 1) / (job.tiles_n * 16) * 16;
            const int64_t bm = (m + job.tiles_m * 6 - 1) / (job.tiles_m * 6) * 6;
            n0 = std::min(n, tn * bn), n1 = std::min(n, n0 + bn);
            m0 = std::min(m, tm * bm), m1 = std::min(m, m0 + bm);
        } else {
            thread_range(n, static_cast<int>(tn), static_cast<int>(job.tiles_n), &n0, &n1);
            thread_range(m, static_cast<int>(tm), static_cast<int>(job.tiles_m), &m0, &m1);
        }
        if (n0 == n1 || m0 == m1) {
            continue;
        }
        const auto*  plane = static_cast<const uint8_t*>(w->data) + i02 * w->nb[2] + i03 * w->nb[3];
        const float* wp    = reinterpret_cast<const float*>(plane + n0 * w->nb[1]);
        int          ldw   = static_cast<int>(w->nb[1] / sizeof(float));
        if (widen) {
            for (int64_t r = n0; r < n1; ++r) {
                widen_row(w, plane + r * w->nb[1], mine + (r - n0) * k);
            }
            wp  = mine;
            ldw = static_cast<int>(k);
        }
        // Every activation plane that this weight plane serves.
        for (int64_t i13 = i03 * r3; i13 < (i03 + 1) * r3; ++i13) {
            for (int64_t i12 = i02 * r2; i12 < (i02 + 1) * r2; ++i12) {
                const auto* xp = reinterpret_cast<const float*>(static_cast<const uint8_t*>(x->data) +
                                                                i12 * x->nb[2] + i13 * x->nb[3]) +
                                 m0 * ldx;
                auto* op = reinterpret_cast<float*>(job.out + i12 * job.node->nb[2] + i13 * job.node->nb[3]) +
                           m0 * ldo + n0;
                if (job.quantized != nullptr) {
                    const int64_t  p     = i12 + i13 * x->ne[2];
                    int8_product(w->type, plane + n0 * w->nb[1], w->nb[1], n1 - n0, k,
                                 int8_rows_from(quantized_plane(job, p), k, m0),
                                 m1 - m0, op, ldo, mine);
                } else if (job.own) {
                    packed_product(w->type, plane + n0 * w->nb[1], w->nb[1], n1 - n0, k, xp, ldx, m1 - m0, op, ldo,
                                   mine);
                } else {
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m1 - m0),
                                static_cast<int>(n1 - n0), static_cast<int>(k), 1.0f, xp, ldx, wp, ldw, 0.0f, op,
                                ldo);
                }
            }
        }
    }
}

} // namespace

bool mul_mat_blas_supports(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    if (node->op != GGML_OP_MUL_MAT || node->type != GGML_TYPE_F32) {
        return false;
    }
    const ggml_tensor* w = node->src[0];
    const ggml_tensor* x = node->src[1];
    if (w == nullptr || x == nullptr || x->type != GGML_TYPE_F32 || !widened_type(w->type)) {
        return false;
    }
    // Packed rows everywhere; planes may lie anywhere.
    const bool packed = w->nb[0] == ggml_type_size(w->type) && x->nb[0] == sizeof(float) &&
                        node->nb[0] == sizeof(float) && x->nb[1] % sizeof(float) == 0 &&
                        node->nb[1] % sizeof(float) == 0 && (w->type != GGML_TYPE_F32 || w->nb[1] % sizeof(float) == 0) &&
                        w->ne[0] % ggml_blck_size(w->type) == 0;
    if (!packed || x->ne[2] % w->ne[2] != 0 || x->ne[3] % w->ne[3] != 0) {
        return false;
    }
    const int64_t k = w->ne[0], n = w->ne[1], m = x->ne[1];
    return k >= kMinExtent && n >= kMinExtent && m >= kMinExtent && k * n * m * x->ne[2] * x->ne[3] >= kMinWork;
}

ggml_status mul_mat_blas_prepare(ggml_backend_t, ggml_tensor* const* nodes, int, void**, size_t* workspace_size,
                                 void*) {
    // One panel for each thread the machine has; a back-end with more threads
    // gets a block of its own at run time.
    // Integer products add the quantised activations, so that a product
    // does not allocate (and fault in) that block at every call.
    const size_t threads = std::max(1u, std::thread::hardware_concurrency());
    *workspace_size      = threads * panel_bytes(nodes[0]->src[0]) + quantized_bytes(nodes[0]->src[0], nodes[0]->src[1]);
    return GGML_STATUS_SUCCESS;
}

ggml_status mul_mat_blas_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int, void*,
                                 void*) {
    // The back-end's threads each call OpenBLAS for their own block (set at
    // every step: the library's BLAS back-end sets its own count per product).
    if (!own_products()) {
        openblas_set_num_threads(1);
    }

    ggml_tensor*            node = nodes[0];
    ggml_ext_cpu_parallel_t run  = cpu_parallel_hook(ctx->backend);
    if (run == nullptr) {
        return GGML_STATUS_FAILED;
    }
    ProductJob job;
    job.w    = node->src[0];
    job.x    = node->src[1];
    job.node = node;
    job.own  = own_products();
    ggml_status status = run(ctx->backend, node, count_threads, &job.threads);
    if (status != GGML_STATUS_SUCCESS) {
        return status;
    }
    const size_t scratch_bytes = static_cast<size_t>(job.threads) * panel_bytes(job.w);
    const bool   redirect      = overlaps_any_source(node);
    job.padded                 = int8_padded_rows(job.x->ne[1]);
    const size_t quant_bytes   = quantized_bytes(job.w, job.x);
    const size_t out_bytes     = redirect ? ggml_nbytes(node) : 0;
    StepScratch  scratch;
    if ((scratch_bytes > 0 || redirect || quant_bytes > 0) &&
        !scratch.reserve(ctx, scratch_bytes + out_bytes + quant_bytes)) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.scratch = scratch.data();
    plan_tiles(job);
    job.out     = redirect ? scratch.data() + scratch_bytes : static_cast<uint8_t*>(node->data);
    if (quant_bytes > 0) {
        job.quantized = scratch.data() + scratch_bytes + out_bytes;
        status        = run(ctx->backend, node, quantize_activations, &job);
        if (status != GGML_STATUS_SUCCESS) {
            return status;
        }
    }
    status      = run(ctx->backend, node, product, &job);
    if (status != GGML_STATUS_SUCCESS) {
        return status;
    }
    if (redirect) {
        std::memcpy(node->data, job.out, ggml_nbytes(node));
    }
    return GGML_STATUS_SUCCESS;
}

void register_mul_mat_blas(ggml_backend_dev_t device) {
    ggml_ext_kernel_desc d{};
    d.abi_version = GGML_EXT_ABI_VERSION;
    d.name        = "vx.mul_mat_blas.cpu.v1";
    d.op          = GGML_OP_MUL_MAT;
    d.priority    = 100;
    d.supports    = mul_mat_blas_supports;
    d.prepare     = mul_mat_blas_prepare;
    d.execute     = mul_mat_blas_execute;
    d.release     = [](void*, void*) {};
    d.user        = nullptr;
    GGML_ASSERT(ggml_ext_register_kernel(device, &d));
}

} // namespace vx_cpu
