// Large matrix products through OpenBLAS. The tensor library's own product
// reaches well under half of this machine's F32 peak on the products of
// diffusion networks (thousands of tokens against wide layers); OpenBLAS's
// packed product reaches most of it. Every thread of the CPU back-end takes a
// block of the result and calls a single-threaded OpenBLAS product for it, so
// no second pool of threads competes with the back-end's (OpenBLAS's own
// threads spin between calls and slowed the back-end's operations down).
// Weights that are not F32 are widened by each thread, a panel of its rows at
// a time, so the extra memory stays bounded whatever the layer's size;
// activations stay F32 (the library's own product would round them to the
// weight's dot type first).

#include "core/cpu/mul_mat_blas.h"

#include "core/cpu/kernel_support.h"
#include "ggml-cpu.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <mutex>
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
// Threads share the weight rows while each keeps at least this many.
constexpr int64_t kMinRowsPerThread = 32;

bool widened_type(ggml_type type) {
    switch (type) {
        // Measured against the library's own products on an 8-core AVX2
        // machine: F16 (tiled half-precision kernels) and the k-quants (integer
        // dot products) are faster there and stay with the back-end.
        case GGML_TYPE_F32:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0:
            return true;
        default:
            return false;
    }
}

int64_t panel_rows(const ggml_tensor* weight) {
    const int64_t rows = kPanelBytes / (weight->ne[0] * int64_t(sizeof(float)));
    return std::min(weight->ne[1], std::max(rows, kMinExtent));
}

size_t panel_bytes(const ggml_tensor* weight) {
    return weight->type == GGML_TYPE_F32 ? 0 : static_cast<size_t>(panel_rows(weight) * weight->ne[0]) * sizeof(float);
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
    const ggml_tensor* w       = nullptr;
    const ggml_tensor* x       = nullptr;
    const ggml_tensor* node    = nullptr;
    uint8_t*           out     = nullptr; // where the result goes, with the node's strides
    uint8_t*           scratch = nullptr; // one panel per thread
    int                threads = 0;       // thread count the scratch was sized for
};

void count_threads(ggml_tensor*, int ith, int nth, void* user) {
    if (ith == 0) {
        *static_cast<int*>(user) = nth;
    }
}

// Thread ith's block: weight rows cut into up to nth parts of at least
// kMinRowsPerThread rows, the activation rows cut among the threads that
// share a part.
void product(ggml_tensor*, int ith, int nth, void* user) {
    const ProductJob&  job = *static_cast<const ProductJob*>(user);
    const ggml_tensor* w   = job.w;
    const ggml_tensor* x   = job.x;
    const int64_t      k = w->ne[0], n = w->ne[1], m = x->ne[1];
    const int64_t      parts_n = std::max<int64_t>(1, std::min<int64_t>(nth, n / kMinRowsPerThread));
    const int64_t      parts_m = nth / parts_n;
    if (ith >= parts_n * parts_m || ith >= job.threads) {
        return;
    }
    int64_t n_begin = 0, n_end = 0, m_begin = 0, m_end = 0;
    thread_range(n, static_cast<int>(ith % parts_n), static_cast<int>(parts_n), &n_begin, &n_end);
    thread_range(m, static_cast<int>(ith / parts_n), static_cast<int>(parts_m), &m_begin, &m_end);
    if (n_begin == n_end || m_begin == m_end) {
        return;
    }
    const bool    widen = w->type != GGML_TYPE_F32;
    const int64_t panel = widen ? panel_rows(w) : n_end - n_begin;
    float*        mine  = reinterpret_cast<float*>(job.scratch + ith * panel_bytes(w));
    const int64_t r2 = x->ne[2] / w->ne[2], r3 = x->ne[3] / w->ne[3];
    const int     ldx = static_cast<int>(x->nb[1] / sizeof(float));
    const int     ldo = static_cast<int>(job.node->nb[1] / sizeof(float));
    for (int64_t i03 = 0; i03 < w->ne[3]; ++i03) {
        for (int64_t i02 = 0; i02 < w->ne[2]; ++i02) {
            const auto* plane = static_cast<const uint8_t*>(w->data) + i02 * w->nb[2] + i03 * w->nb[3];
            for (int64_t n0 = n_begin; n0 < n_end; n0 += panel) {
                const int64_t rows = std::min(panel, n_end - n0);
                const float*  wp   = reinterpret_cast<const float*>(plane + n0 * w->nb[1]);
                int           ldw  = static_cast<int>(w->nb[1] / sizeof(float));
                if (widen) {
                    for (int64_t r = 0; r < rows; ++r) {
                        widen_row(w, plane + (n0 + r) * w->nb[1], mine + r * k);
                    }
                    wp  = mine;
                    ldw = static_cast<int>(k);
                }
                // Every activation plane that this weight plane serves.
                for (int64_t i13 = i03 * r3; i13 < (i03 + 1) * r3; ++i13) {
                    for (int64_t i12 = i02 * r2; i12 < (i02 + 1) * r2; ++i12) {
                        const auto* xp = reinterpret_cast<const float*>(static_cast<const uint8_t*>(x->data) +
                                                                        i12 * x->nb[2] + i13 * x->nb[3]) +
                                         m_begin * ldx;
                        auto* op = reinterpret_cast<float*>(job.out + i12 * job.node->nb[2] + i13 * job.node->nb[3]) +
                                   m_begin * ldo + n0;
                        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m_end - m_begin),
                                    static_cast<int>(rows), static_cast<int>(k), 1.0f, xp, ldx, wp, ldw, 0.0f, op,
                                    ldo);
                    }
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
    const size_t threads = std::max(1u, std::thread::hardware_concurrency());
    *workspace_size      = threads * panel_bytes(nodes[0]->src[0]);
    return GGML_STATUS_SUCCESS;
}

ggml_status mul_mat_blas_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int, void*,
                                 void*) {
    // The back-end's threads each call OpenBLAS for their own block.
    static std::once_flag single_threaded;
    std::call_once(single_threaded, [] { openblas_set_num_threads(1); });

    ggml_tensor*            node = nodes[0];
    ggml_ext_cpu_parallel_t run  = cpu_parallel_hook(ctx->backend);
    if (run == nullptr) {
        return GGML_STATUS_FAILED;
    }
    ProductJob job;
    job.w    = node->src[0];
    job.x    = node->src[1];
    job.node = node;
    ggml_status status = run(ctx->backend, node, count_threads, &job.threads);
    if (status != GGML_STATUS_SUCCESS) {
        return status;
    }
    const size_t scratch_bytes = static_cast<size_t>(job.threads) * panel_bytes(job.w);
    const bool   redirect      = overlaps_any_source(node);
    StepScratch  scratch;
    if ((scratch_bytes > 0 || redirect) &&
        !scratch.reserve(ctx, scratch_bytes + (redirect ? ggml_nbytes(node) : 0))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.scratch = scratch.data();
    job.out     = redirect ? scratch.data() + scratch_bytes : static_cast<uint8_t*>(node->data);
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
