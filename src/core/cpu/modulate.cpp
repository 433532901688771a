// CPU kernel of the modulation operation. Every step is rounded to F32 in the
// order v + v*scale, then + shift; no fused multiply-add.

#include "core/cpu/no_contract.h"

#include "core/cpu/modulate.h"

#include "core/cpu/kernel_bodies.h"
#include "core/cpu/kernel_support.h"
#include "core/graph/ggml_extensions.h"

#include <cstring>

namespace vx_cpu {

namespace {

const float* element(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + (i0 % t->ne[0]) * t->nb[0] +
                                          (i1 % t->ne[1]) * t->nb[1] + (i2 % t->ne[2]) * t->nb[2] +
                                          (i3 % t->ne[3]) * t->nb[3]);
}

// A broadcast operand whose row is either contiguous over the whole output
// row or a single repeated value can use the vector loop.
bool row_is_simple(const ggml_tensor* t, int64_t k, bool* broadcast) {
    *broadcast = t->ne[0] == 1;
    return *broadcast || (t->ne[0] == k && t->nb[0] == sizeof(float));
}

// Walks the rows of an operand in output order: row (i1, i2, i3) of the
// output reads the operand's row (i1 mod ne1, i2 mod ne2, i3 mod ne3). The
// indices advance with carries, without divisions per row.
class RowCursor {
public:
    RowCursor(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3)
        : t_(t), j1_(i1 % t->ne[1]), j2_(i2 % t->ne[2]), j3_(i3 % t->ne[3]) {}

    const float* row() const {
        return reinterpret_cast<const float*>(static_cast<const char*>(t_->data) + j1_ * t_->nb[1] +
                                              j2_ * t_->nb[2] + j3_ * t_->nb[3]);
    }

    // Moves to the next output row; `carry` tells which output indices wrapped
    // to 0 (0: none, 1: i1, 2: i1 and i2). Extents divide the output's, so a
    // wrapped output index wraps the operand's too.
    void next(int carry) {
        if (carry == 0) {
            j1_ = j1_ + 1 == t_->ne[1] ? 0 : j1_ + 1;
            return;
        }
        j1_ = 0;
        if (carry == 1) {
            j2_ = j2_ + 1 == t_->ne[2] ? 0 : j2_ + 1;
            return;
        }
        j2_ = 0;
        j3_ = j3_ + 1 == t_->ne[3] ? 0 : j3_ + 1;
    }

private:
    const ggml_tensor* t_;
    int64_t            j1_, j2_, j3_;
};

} // namespace

void modulate_compute(ggml_tensor* node, int ith, int nth, void* user) {
    const Bodies&      bodies = *static_cast<const Bodies*>(user);
    const ggml_tensor* x      = node->src[0];
    const ggml_tensor* scale  = node->src[1];
    const ggml_tensor* shift  = node->src[2];
    const int64_t      k      = node->ne[0];
    const int64_t      n1     = node->ne[1];
    const int64_t      n2     = node->ne[2];
    const int64_t      rows   = n1 * n2 * node->ne[3];

    bool       scale_broadcast = false;
    bool       shift_broadcast = false;
    const bool simple          = x->nb[0] == sizeof(float) && row_is_simple(scale, k, &scale_broadcast) &&
                        (shift == nullptr || row_is_simple(shift, k, &shift_broadcast));

    // Each thread takes one contiguous run of rows.
    int64_t begin = 0;
    int64_t end   = 0;
    thread_range(rows, ith, nth, &begin, &end);
    if (begin >= end) {
        return;
    }
    int64_t   i1 = begin % n1;
    int64_t   i2 = (begin / n1) % n2;
    int64_t   i3 = begin / (n1 * n2);
    RowCursor xc(x, i1, i2, i3);
    RowCursor sc(scale, i1, i2, i3);
    RowCursor hc(shift != nullptr ? shift : scale, i1, i2, i3);
    for (int64_t r = begin; r < end; ++r) {
        float* out = static_cast<float*>(node->data) + r * k;
        if (simple) {
            bodies.modulate_row(xc.row(), sc.row(), scale_broadcast, shift != nullptr ? hc.row() : nullptr,
                                shift_broadcast, out, k);
        } else {
            for (int64_t i0 = 0; i0 < k; ++i0) {
                const float v = *element(x, i0, i1, i2, i3);
                const float t = v * *element(scale, i0, i1, i2, i3);
                float       y = v + t;
                if (shift != nullptr) {
                    y = y + *element(shift, i0, i1, i2, i3);
                }
                out[i0] = y;
            }
        }
        int carry = 0;
        if (++i1 == n1) {
            i1    = 0;
            carry = 1;
            if (++i2 == n2) {
                i2    = 0;
                carry = 2;
                ++i3;
            }
        }
        xc.next(carry);
        sc.next(carry);
        hc.next(carry);
    }
}

bool modulate_supports(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    return vx_ggml_modulate_describe(node);
}

ggml_status modulate_prepare(ggml_backend_t, ggml_tensor* const* nodes, int, void**, size_t* workspace_size, void*) {
    *workspace_size = vx_ggml_modulate_workspace_size(nodes[0]) != 0 ? ggml_nbytes(nodes[0]) : 0;
    return GGML_STATUS_SUCCESS;
}

ggml_status modulate_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int, void*, void*) {
    ggml_tensor*            node = nodes[0];
    ggml_ext_cpu_parallel_t run  = cpu_parallel_hook(ctx->backend);
    GGML_ASSERT(run);
    void* bodies = const_cast<Bodies*>(&active_bodies());
    if (!overlaps_any_source(node)) {
        return run(ctx->backend, node, modulate_compute, bodies);
    }
    // The output overlaps an input: compute into scratch, then copy. The plan
    // sized the workspace before the node had memory, so it may be missing;
    // a temporary block stands in then.
    StepScratch scratch;
    if (!scratch.reserve(ctx, ggml_nbytes(node))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    ggml_tensor redirected   = *node;
    redirected.data          = scratch.data();
    const ggml_status status = run(ctx->backend, &redirected, modulate_compute, bodies);
    if (status == GGML_STATUS_SUCCESS) {
        std::memcpy(node->data, scratch.data(), ggml_nbytes(node));
    }
    return status;
}

void modulate_destroy(void*, void*) {}

void register_modulate(ggml_backend_dev_t device) {
    ggml_ext_kernel_desc desc{};
    desc.abi_version = GGML_EXT_ABI_VERSION;
    desc.name        = "vx.modulate.cpu.v1";
    desc.op          = GGML_OP_CUSTOM;
    desc.custom_op   = vx_ggml_modulate_op();
    desc.priority    = 100;
    desc.supports    = modulate_supports;
    desc.prepare     = modulate_prepare;
    desc.execute     = modulate_execute;
    desc.release     = modulate_destroy;
    desc.user        = nullptr;
    GGML_ASSERT(ggml_ext_register_kernel(device, &desc));
}

} // namespace vx_cpu
