// CPU kernels of the rotary embedding, alone and fused behind RMS
// normalisation and its weight.
//
// Input x has extents (D, A1, A2, A3) (values, heads, positions, batch), the
// table (2, 2, P, A2) with m(a, b) of pair p and position i at index
// (a, b, p, i). Output row S = (b * A1 + h) * A2 + i holds head h, position i.
// Threads take contiguous runs of (batch, position) pairs; for each pair the
// table is rearranged once per chunk of pairs and applied to every head.

#include "core/cpu/no_contract.h"

#include "core/cpu/rope.h"

#include "core/cpu/kernel_bodies.h"
#include "core/cpu/kernel_support.h"
#include "core/graph/ggml_extensions.h"

#include <cmath>
#include <cstring>

namespace vx_cpu {

namespace {

// Pairs handled per chunk, and heads whose norms are computed together.
constexpr int64_t kPairChunk = 64;
constexpr int64_t kHeadGroup = 64;

const char* at(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

float value(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    float v;
    std::memcpy(&v, at(t, i0, i1, i2, i3), sizeof(v));
    return v;
}

// n values of a row starting at element `first`: a pointer into the row when
// its elements are contiguous, else a copy in `tmp`.
const float* row_values(const ggml_tensor* t, int64_t first, int64_t n, int64_t i1, int64_t i2, int64_t i3, float* tmp) {
    if (t->nb[0] == sizeof(float)) {
        return reinterpret_cast<const float*>(at(t, first, i1, i2, i3));
    }
    for (int64_t j = 0; j < n; ++j) {
        tmp[j] = value(t, first + j, i1, i2, i3);
    }
    return tmp;
}

// 1 / sqrtf(eps + mean of squares) of each row, as the tensor library's RMS
// normalisation computes it: squares rounded to F32, summed in order in F64.
// Eight rows run side by side so that their sums overlap.
void inverse_norms(const ggml_tensor* x, int64_t h0, int64_t heads, int64_t i, int64_t b, float eps, float* inv) {
    const int64_t d = x->ne[0];
    for (int64_t h = 0; h < heads; h += 8) {
        const int64_t n      = heads - h < 8 ? heads - h : 8;
        double        sum[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        const char*   rows[8];
        for (int64_t j = 0; j < n; ++j) {
            rows[j] = at(x, 0, h0 + h + j, i, b);
        }
        for (int64_t k = 0; k < d; ++k) {
            for (int64_t j = 0; j < n; ++j) {
                float v;
                std::memcpy(&v, rows[j] + k * x->nb[0], sizeof(v));
                sum[j] += static_cast<double>(v * v);
            }
        }
        for (int64_t j = 0; j < n; ++j) {
            const float mean = static_cast<float>(sum[j] / static_cast<double>(d));
            inv[h + j]       = 1.0f / std::sqrt(eps + mean);
        }
    }
}

} // namespace

void rope_compute(ggml_tensor* node, int ith, int nth, void* user) {
    const RopeJob&     job    = *static_cast<const RopeJob*>(user);
    const Bodies&      bodies = *job.bodies;
    const bool         fused  = job.norm != nullptr;
    const ggml_tensor* x      = fused ? job.norm->src[0] : job.rope->src[0];
    const ggml_tensor* pe     = job.rope->src[1];
    VXRopeAttributes   attrs{};
    std::memcpy(&attrs, ggml_ext_op_attributes(job.rope), sizeof(attrs));
    const bool interleaved = attrs.interleaved != 0;
    float      eps         = 0.0f;
    if (fused) {
        std::memcpy(&eps, job.norm->op_params, sizeof(eps));
    }

    const int64_t d     = x->ne[0];
    const int64_t a1    = x->ne[1];
    const int64_t a2    = x->ne[2];
    const int64_t pairs = pe->ne[2];
    auto*         dst   = static_cast<float*>(node->data);

    float inv[kHeadGroup];
    float ta[2 * kPairChunk], tb[2 * kPairChunk], tns[kPairChunk];
    float xa[2 * kPairChunk], xb[kPairChunk], wa[2 * kPairChunk], wb[kPairChunk];
    float na[2 * kPairChunk], nb[kPairChunk];

    int64_t begin = 0;
    int64_t end   = 0;
    thread_range(a2 * x->ne[3], ith, nth, &begin, &end);
    for (int64_t unit = begin; unit < end; ++unit) {
        const int64_t i = unit % a2; // position
        const int64_t b = unit / a2; // batch
        for (int64_t h0 = 0; h0 < a1; h0 += kHeadGroup) {
            const int64_t heads = a1 - h0 < kHeadGroup ? a1 - h0 : kHeadGroup;
            if (fused) {
                inverse_norms(x, h0, heads, i, b, eps, inv);
            }
            for (int64_t p0 = 0; p0 < pairs; p0 += kPairChunk) {
                const int64_t np = pairs - p0 < kPairChunk ? pairs - p0 : kPairChunk;
                // The table of this chunk, arranged as the row loops read it.
                for (int64_t j = 0; j < np; ++j) {
                    const float m00 = value(pe, 0, 0, p0 + j, i);
                    const float m10 = value(pe, 1, 0, p0 + j, i);
                    const float m01 = value(pe, 0, 1, p0 + j, i);
                    const float m11 = value(pe, 1, 1, p0 + j, i);
                    if (interleaved) {
                        ta[2 * j]     = m00;
                        ta[2 * j + 1] = m01;
                        tb[2 * j]     = m10;
                        tb[2 * j + 1] = m11;
                    } else {
                        ta[j]  = m00;  // cos
                        tb[j]  = m01;  // sin
                        tns[j] = -m01; // -sin
                    }
                }
                for (int64_t h = h0; h < h0 + heads; ++h) {
                    float* out = dst + ((b * a1 + h) * a2 + i) * d;
                    if (interleaved) {
                        const float* u = row_values(x, 2 * p0, 2 * np, h, i, b, xa);
                        if (fused) {
                            bodies.norm_scale(u, inv[h - h0], row_values(job.weight, 2 * p0, 2 * np, 0, 0, 0, wa), na,
                                              2 * np);
                            u = na;
                        }
                        bodies.rope_interleaved(u, ta, tb, out + 2 * p0, np);
                    } else {
                        const float* u = row_values(x, p0, np, h, i, b, xa);
                        const float* v = row_values(x, pairs + p0, np, h, i, b, xb);
                        if (fused) {
                            bodies.norm_scale(u, inv[h - h0], row_values(job.weight, p0, np, 0, 0, 0, wa), na, np);
                            bodies.norm_scale(v, inv[h - h0], row_values(job.weight, pairs + p0, np, 0, 0, 0, wb), nb,
                                              np);
                            u = na;
                            v = nb;
                        }
                        bodies.rope_half(u, v, ta, tb, tns, out + p0, out + pairs + p0, np);
                    }
                }
            }
            // Values past the rotated pairs are copied (normalised when fused).
            for (int64_t first = 2 * pairs; first < d; first += 2 * kPairChunk) {
                const int64_t n = d - first < 2 * kPairChunk ? d - first : 2 * kPairChunk;
                for (int64_t h = h0; h < h0 + heads; ++h) {
                    float*       out = dst + ((b * a1 + h) * a2 + i) * d + first;
                    const float* u   = row_values(x, first, n, h, i, b, xa);
                    if (fused) {
                        bodies.norm_scale(u, inv[h - h0], row_values(job.weight, first, n, 0, 0, 0, wa), out, n);
                    } else {
                        std::memcpy(out, u, static_cast<size_t>(n) * sizeof(float));
                    }
                }
            }
        }
    }
}

bool rope_supports(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    return vx_ggml_rope_describe(node);
}

int rope_fusion_match(ggml_backend_dev_t, ggml_cgraph* graph, int i, void*) {
    if (i + 2 >= ggml_graph_n_nodes(graph)) {
        return 0;
    }
    const ggml_tensor* norm = ggml_graph_node(graph, i);
    const ggml_tensor* mul  = ggml_graph_node(graph, i + 1);
    const ggml_tensor* rope = ggml_graph_node(graph, i + 2);
    if (norm->op != GGML_OP_RMS_NORM || norm->type != GGML_TYPE_F32 || norm->src[0] == nullptr ||
        norm->src[0]->type != GGML_TYPE_F32 || norm->src[0]->nb[0] != sizeof(float)) {
        return 0;
    }
    if (mul->op != GGML_OP_MUL || mul->type != GGML_TYPE_F32 || rope->src[0] != mul) {
        return 0;
    }
    if (ggml_ext_op_get(rope) != vx_ggml_rope_op() || !vx_ggml_rope_describe(rope)) {
        return 0;
    }
    if (!ggml_are_same_shape(norm, mul)) {
        return 0;
    }
    const ggml_tensor* weight = nullptr;
    if (mul->src[0] == norm) {
        weight = mul->src[1];
    } else if (mul->src[1] == norm) {
        weight = mul->src[0];
    }
    if (weight == nullptr || weight->type != GGML_TYPE_F32 || weight->ne[0] != norm->ne[0] || weight->ne[1] != 1 ||
        weight->ne[2] != 1 || weight->ne[3] != 1) {
        return 0;
    }
    return 3;
}

ggml_status rope_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes, void*, void*) {
    ggml_ext_cpu_parallel_t run = cpu_parallel_hook(ctx->backend);
    GGML_ASSERT(run);
    RopeJob job;
    job.rope   = nodes[n_nodes - 1];
    job.bodies = &active_bodies();
    if (n_nodes == 3) {
        job.norm              = nodes[0];
        const ggml_tensor* mul = nodes[1];
        job.weight             = mul->src[0] == job.norm ? mul->src[1] : mul->src[0];
    }
    return run(ctx->backend, nodes[n_nodes - 1], rope_compute, &job);
}

void register_rope(ggml_backend_dev_t device) {
    ggml_ext_kernel_desc desc{};
    desc.abi_version = GGML_EXT_ABI_VERSION;
    desc.name        = "vx.rope_apply.cpu.v1";
    desc.op          = GGML_OP_CUSTOM;
    desc.custom_op   = vx_ggml_rope_op();
    desc.priority    = 100;
    desc.supports    = rope_supports;
    desc.execute     = rope_execute;
    desc.user        = nullptr;
    GGML_ASSERT(ggml_ext_register_kernel(device, &desc));

    desc             = ggml_ext_kernel_desc{};
    desc.abi_version = GGML_EXT_ABI_VERSION;
    desc.name        = "vx.rms_norm_mul_rope.cpu.v1";
    desc.op          = GGML_OP_RMS_NORM;
    desc.custom_op   = nullptr;
    desc.priority    = 200;
    desc.fusion_match = rope_fusion_match;
    desc.execute     = rope_execute;
    desc.user        = nullptr;
    GGML_ASSERT(ggml_ext_register_kernel(device, &desc));
}

} // namespace vx_cpu
