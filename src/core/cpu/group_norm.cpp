// CPU kernel of a group normalisation followed by its per-channel scale and
// shift. The three nodes of the library pass over the data five times (sums,
// centred values, scaled values, then the MUL and the ADD, whose per-channel
// operands of one value per row take a call per element there); this step
// reads each group three times and writes it once.

#include "core/cpu/no_contract.h"

#include "core/cpu/group_norm.h"

#include "core/cpu/kernel_support.h"
#include "ggml-ext.h"

#include <cmath>
#include <cstring>

namespace vx_cpu {

namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VX_NORM_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VX_NORM_CLONES
#endif

// Independent partial sums of the reductions: the sums are in double, whose
// rounding leaves the F32 mean and variance those of the library's order.
constexpr int kLanes = 16;

VX_NORM_CLONES double sum_of(const float* x, int64_t n) {
    double  acc[kLanes] = {};
    int64_t i           = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
            acc[l] += double(x[i + l]);
        }
    }
    double sum = 0.0;
    for (; i < n; ++i) {
        sum += double(x[i]);
    }
    for (int l = 0; l < kLanes; ++l) {
        sum += acc[l];
    }
    return sum;
}

// Sum of (x - mean)^2, each square rounded to F32 first.
VX_NORM_CLONES double squares_of(const float* x, int64_t n, float mean) {
    double  acc[kLanes] = {};
    int64_t i           = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
            const float v = x[i + l] - mean;
            acc[l] += double(v * v);
        }
    }
    double sum = 0.0;
    for (; i < n; ++i) {
        const float v = x[i] - mean;
        sum += double(v * v);
    }
    for (int l = 0; l < kLanes; ++l) {
        sum += acc[l];
    }
    return sum;
}

VX_NORM_CLONES void affine_row(const float* x, int64_t n, float mean, float scale, float w, float b, float* y) {
    for (int64_t i = 0; i < n; ++i) {
        const float v = (x[i] - mean) * scale;
        y[i]          = v * w + b;
    }
}

// The data of a tensor that may be an unallocated view of an allocated one.
const float* values(const ggml_tensor* t) {
    if (t->data != nullptr) {
        return static_cast<const float*>(t->data);
    }
    return reinterpret_cast<const float*>(static_cast<const char*>(t->view_src->data) + t->view_offs);
}

struct NormJob {
    const ggml_tensor* norm = nullptr;
    const float*       w    = nullptr; // [C]
    const float*       b    = nullptr; // [C]
    float*             out  = nullptr; // packed like x
};

void norm_compute(ggml_tensor*, int ith, int nth, void* user) {
    const NormJob&     job   = *static_cast<const NormJob*>(user);
    const ggml_tensor* x     = job.norm->src[0];
    const int64_t      plane = x->ne[0] * x->ne[1];
    const int64_t      c     = x->ne[2];
    const int          groups = job.norm->op_params[0];
    float              eps    = 0.0f;
    std::memcpy(&eps, job.norm->op_params + 1, sizeof(float));
    const int64_t per_group = (c + groups - 1) / groups;
    const int64_t items     = int64_t(groups) * x->ne[3];
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t g = item % groups, n = item / groups;
        const int64_t c0 = g * per_group, c1 = std::min(c, c0 + per_group);
        if (c0 >= c1) {
            continue;
        }
        const int64_t count = (c1 - c0) * plane;
        const float*  src   = static_cast<const float*>(x->data) + (n * c + c0) * plane;
        float*        dst   = job.out + (n * c + c0) * plane;
        const float   mean  = float(sum_of(src, count) / double(count));
        const float   var   = float(squares_of(src, count, mean) / double(count));
        const float   scale = 1.0f / sqrtf(var + eps);
        for (int64_t ch = c0; ch < c1; ++ch) {
            const int64_t at = (ch - c0) * plane;
            affine_row(src + at, plane, mean, scale, job.w[ch], job.b[ch], dst + at);
        }
    }
}

// A [1, 1, C, 1] F32 vector, packed.
bool is_channel_vector(const ggml_tensor* t, int64_t c) {
    return t != nullptr && t->type == GGML_TYPE_F32 && t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == c &&
           t->ne[3] == 1 && ggml_is_contiguous(t) && (t->data != nullptr || t->view_src != nullptr);
}

// Index of the next node from j that is not a reshape of a tensor other than
// `chain`; -1 past the end or after more than two reshapes.
int next_op(ggml_cgraph* graph, int j, const ggml_tensor* chain) {
    for (int skipped = 0; j < ggml_graph_n_nodes(graph); ++j, ++skipped) {
        const ggml_tensor* node = ggml_graph_node(graph, j);
        if (node->op != GGML_OP_RESHAPE || node->src[0] == chain) {
            return j;
        }
        if (skipped == 2) {
            break;
        }
    }
    return -1;
}

// Whether node i is a group normalisation the kernel takes, followed by its
// MUL (node *m) and ADD (node *a), with at most the reshapes of their
// vectors between them.
bool norm_pattern(ggml_cgraph* graph, int i, int* m, int* a) {
    const ggml_tensor* norm = ggml_graph_node(graph, i);
    const ggml_tensor* x    = norm->src[0];
    if (norm->op != GGML_OP_GROUP_NORM || norm->type != GGML_TYPE_F32 || x == nullptr || x->type != GGML_TYPE_F32 ||
        !ggml_is_contiguous(x) || !ggml_is_contiguous(norm) || norm->op_params[0] < 1) {
        return false;
    }
    const int64_t c = x->ne[2];
    *m              = next_op(graph, i + 1, norm);
    if (*m < 0) {
        return false;
    }
    const ggml_tensor* mul = ggml_graph_node(graph, *m);
    if (mul->op != GGML_OP_MUL || mul->type != GGML_TYPE_F32 || mul->src[0] != norm ||
        !is_channel_vector(mul->src[1], c) || !ggml_are_same_shape(mul, norm) || !ggml_is_contiguous(mul)) {
        return false;
    }
    *a = next_op(graph, *m + 1, mul);
    if (*a < 0) {
        return false;
    }
    const ggml_tensor* add = ggml_graph_node(graph, *a);
    return add->op == GGML_OP_ADD && add->type == GGML_TYPE_F32 && add->src[0] == mul &&
           is_channel_vector(add->src[1], c) && ggml_are_same_shape(add, norm) && ggml_is_contiguous(add);
}

// Moves the reshapes of the vectors ahead of the normalisation, so that the
// three nodes follow one another.
void norm_graph_pass(ggml_backend_dev_t, ggml_cgraph* graph, void*) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        int m = 0, a = 0;
        if (!norm_pattern(graph, i, &m, &a) || a == i + 2) {
            continue;
        }
        if (m > i + 1 && !ggml_ext_graph_delay(graph, i, 1, m)) {
            continue;
        }
        if (a > m + 1) {
            ggml_ext_graph_delay(graph, m - 1, 2, a);
        }
        i = a;
    }
}

int norm_fusion_match(ggml_backend_dev_t, ggml_cgraph* graph, int i, void*) {
    int m = 0, a = 0;
    return norm_pattern(graph, i, &m, &a) && m == i + 1 && a == i + 2 ? 3 : 0;
}

ggml_status norm_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes, void*,
                         void*) {
    ggml_ext_cpu_parallel_t run = cpu_parallel_hook(ctx->backend);
    GGML_ASSERT(run);
    ggml_tensor* add = nodes[n_nodes - 1];
    NormJob      job;
    job.norm = nodes[0];
    for (int j = 1; j < n_nodes; ++j) {
        if (nodes[j]->op == GGML_OP_MUL) {
            job.w = values(nodes[j]->src[1]);
        }
    }
    job.b   = values(add->src[1]);
    job.out = static_cast<float*>(add->data);
    return run(ctx->backend, add, norm_compute, &job);
}

} // namespace

void register_group_norm(ggml_backend_dev_t device) {
    ggml_ext_kernel_desc desc{};
    desc.abi_version  = GGML_EXT_ABI_VERSION;
    desc.name         = "vx.group_norm_affine.cpu.v1";
    desc.op           = GGML_OP_GROUP_NORM;
    desc.priority     = 200;
    desc.fusion_match = norm_fusion_match;
    desc.graph_pass   = norm_graph_pass;
    desc.execute      = norm_execute;
    GGML_ASSERT(ggml_ext_register_kernel(device, &desc));
}

} // namespace vx_cpu
