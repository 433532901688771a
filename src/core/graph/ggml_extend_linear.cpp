// Linear layers over float, block-quantised, 8-bit float, int8 and packed
// 4-bit weights, and embedding lookups.

#include <cmath>
#include <cstdint>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_extend_internal.h"

namespace {

// Exactly 1,024 slices still broadcast: 32 x 32 is left alone, while 33 x 32 = 1,056 is folded.
constexpr int64_t kMaxBroadcastBatch = 1024;

bool is_f8(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F8_E4M3 || t->type == GGML_TYPE_F8_E5M2;
}

// Large-batch rule: more than 1,024 broadcast slices are folded into rows.
bool large_batch(const ggml_tensor* x) {
    return x->ne[2] * x->ne[3] > kMaxBroadcastBatch;
}

// The scaled-input layers: output times 1/scale, then the bias the node was not given.
ggml_tensor* unscale_with_bias(ggml_context* c, ggml_tensor* out, ggml_tensor* b, float scale) {
    // At scale 1 the bias is dropped here on purpose: the callers have then already given it to
    // the node, and adding it again would count it twice.
    if (scale == 1.0f) {
        return out;
    }
    // The bias must come after this step, or it would be multiplied as well: with scale 0.25 the
    // output is multiplied by 4 and b is then added at its own size.
    out = ggml_scale(c, vx_dense_rows(c, out), 1.0f / scale);
    return b != nullptr ? ggml_add_inplace(c, out, b) : out;
}

} // namespace

// An explicit request wins on any back-end; otherwise each bit counts only on the back-end it is
// paired with, so the Vulkan bit changes nothing on ROCm.
bool ggml_ext_force_prec_f32(GGMLRunnerContext* ctx, bool force, uint32_t backend_bits) {
    if (force) {
        return true;
    }
    return ((backend_bits & VX_PREC_F32_VULKAN) != 0 && vx_backend_is(ctx->backend, "Vulkan")) ||
           ((backend_bits & VX_PREC_F32_ROCM) != 0 && vx_backend_is(ctx->backend, "ROCm"));
}

// Only 8-bit float weights are ever changed. They stay as they are when a back-end other than the
// CPU accepts the product directly; on the CPU, or with no back-end set, they are cast to BF16.
ggml_tensor* ggml_ext_prepare_linear_weight(GGMLRunnerContext* ctx, ggml_tensor* w, ggml_tensor* x, bool force_prec) {
    if (!is_f8(w)) {
        return w;
    }
    if (ctx->backend != nullptr) {
        // Trial product, abandoned either way.
        ggml_tensor* trial = ggml_mul_mat(ctx->ggml_ctx, w, x);
        // The precision is set before the query so that the back-end judges the same kind of node
        // the layer will build.
        if (force_prec) {
            ggml_prec_set_acc(trial, GGML_PREC_F32);
        }
        if (ggml_backend_supports_op(ctx->backend, trial) && !vx_backend_is_cpu(ctx->backend)) {
            return w;
        }
    }
    return ggml_cast(ctx->ggml_ctx, w, GGML_TYPE_BF16);
}

// Computes (x * scale) by w, multiplies by 1/scale and adds b last, so the scale changes the range
// of the intermediate values but not the intended result.
ggml_tensor* ggml_ext_linear(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool force_prec,
                             float scale) {
    ggml_context* c = ctx->ggml_ctx;
    w               = ggml_ext_prepare_linear_weight(ctx, w, x, force_prec);
    if (scale != 1.0f) {
        x = ggml_scale(c, vx_dense_rows(c, x), scale);
    }
    ggml_tensor* out = nullptr;
    if (large_batch(x)) {
        const int64_t ne1 = x->ne[1], ne2 = x->ne[2], ne3 = x->ne[3];
        // Rows are independent in the product, so the two batch axes can be merged into the row
        // axis: [64, 10, 2048, 1] becomes [64, 20480]. The reshape needs contiguous data, hence
        // the call before it. The weight must be a plain matrix here, as no batch axis is left to
        // match one of its own.
        ggml_tensor*  x2  = ggml_reshape_2d(c, ggml_ext_cont(ctx, x), x->ne[0], ne1 * ne2 * ne3);
        out               = ggml_mul_mat(c, w, x2);
        if (force_prec) {
            ggml_prec_set_acc(out, GGML_PREC_F32);
        }
        // Only the first axis has changed, to the output width; the saved sizes restore the
        // others.
        out = ggml_reshape_4d(c, out, out->ne[0], ne1, ne2, ne3);
    } else {
        out = ggml_mul_mat(c, w, x);
        if (force_prec) {
            ggml_prec_set_acc(out, GGML_PREC_F32);
        }
    }
    if (scale != 1.0f) {
        out = ggml_scale(c, vx_dense_rows(c, out), 1.0f / scale);
    }
    if (b != nullptr) {
        out = ggml_add_inplace(c, out, b);
    }
    return out;
}

// I8 keeps its type because it stands for an input that is already quantised; casting it to F32
// would make the callers quantise it a second time.
ggml_tensor* ggml_ext_prepare_i8_input(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (x->type != GGML_TYPE_F32 && x->type != GGML_TYPE_I8) {
        x = ggml_ext_cast_f32(ctx, x);
    }
    return ggml_ext_cont(ctx, x);
}

// Layers that read the same tensor with the same group share one node instead of rotating and
// quantising again. The key is the tensor's address, so a scaled or reshaped copy counts as a
// different input. Cached nodes live in the graph context, and the entries are valid only as long
// as it is.
ggml_tensor* ggml_ext_quantize_i8_convrot(GGMLRunnerContext* ctx, ggml_tensor* x, int group) {
    const auto key = std::make_pair(x, group);
    auto       hit = ctx->convrot_cache.find(key);
    if (hit != ctx->convrot_cache.end()) {
        return hit->second;
    }
    vx_ggml_register_extensions(ctx->backend);
    VXConvrotAttributes attrs{group};
    ggml_tensor*        src  = x;
    ggml_tensor*        node = ggml_ext_op_create(ctx->ggml_ctx, vx_ggml_convrot_op(), &src, 1, &attrs);
    // A failed creation is not cached, so a later call tries again.
    if (node != nullptr) {
        ctx->convrot_cache.emplace(key, node);
    }
    return node;
}

// Returns null when a node cannot be built, so the caller has to check the result.
ggml_tensor* ggml_ext_linear_i8_tensorwise(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w,
                                           ggml_tensor* weight_scale, ggml_tensor* b, int group, float scale) {
    ggml_context* c = ctx->ggml_ctx;
    x               = ggml_ext_prepare_i8_input(ctx, x);
    // Quantising before any folding keys the cache on the tensor itself; a fresh reshape for each
    // layer would never be found there.
    if (scale == 1.0f && group >= 1 && x->type == GGML_TYPE_F32) {
        ggml_tensor* q = ggml_ext_quantize_i8_convrot(ctx, x, group);
        if (q == nullptr) {
            return nullptr;
        }
        x = q;
    }
    // An input that is already quantised can no longer be multiplied by a scale, so I8 is accepted
    // only with scale 1.
    GGML_ASSERT(x->type == GGML_TYPE_F32 || (x->type == GGML_TYPE_I8 && scale == 1.f));
    if (scale != 1.0f) {
        x = ggml_scale(c, vx_dense_rows(c, x), scale);
    }
    // With a scale the node gets no bias, since its output is still to be multiplied by 1/scale;
    // the last step adds it then.
    ggml_tensor* node_bias = scale == 1.0f ? b : nullptr;
    // The operation takes one weight scale per output; a tensorwise scale is spread over them.
    if (weight_scale != nullptr && ggml_nelements(weight_scale) == 1 && w->ne[1] != 1) {
        weight_scale = ggml_ext_repeat_4d(ctx, weight_scale, w->ne[1], 1, 1, 1);
    }

    // The operation takes rows, so only a float input still needs folding; a
    // rotate-and-quantise node already holds the rows of its 4-D source.
    const int64_t ne1 = x->ne[1], ne2 = x->ne[2], ne3 = x->ne[3];
    const bool    fold = x->type == GGML_TYPE_F32 && large_batch(x);
    ggml_tensor*  in   = fold ? ggml_reshape_2d(c, x, x->ne[0], ne1 * ne2 * ne3) : x;
    // With a group of 1 or more, a float gets this far only when it was scaled, as the unscaled
    // one was quantised above. With a group below 1 the float goes to the operation unquantised.
    if (group >= 1 && in->type == GGML_TYPE_F32) {
        in = ggml_ext_quantize_i8_convrot(ctx, in, group);
        if (in == nullptr) {
            return nullptr;
        }
    }
    ggml_tensor* out = ggml_ext_mul_mat_i8_tensorwise(ctx, w, in, weight_scale, node_bias, group, nullptr);
    if (out == nullptr) {
        return nullptr;
    }
    if (fold) {
        out = ggml_reshape_4d(c, out, out->ne[0], ne1, ne2, ne3);
    }
    return unscale_with_bias(c, out, b, scale);
}

// Builds the node from a float input, from a rotate-and-quantise node, or from an I8 tensor that
// comes with its own input_scale.
ggml_tensor* ggml_ext_mul_mat_i8_tensorwise(GGMLRunnerContext* ctx, ggml_tensor* w, ggml_tensor* x,
                                            ggml_tensor* weight_scale, ggml_tensor* b, int group,
                                            ggml_tensor* input_scale) {
    if (w == nullptr || x == nullptr) {
        return nullptr;
    }
    const ggml_tensor* shape_source = x;
    bool               quantized    = false;
    if (input_scale == nullptr && x->type == GGML_TYPE_I8) {
        int32_t node_group = -1;
        // I8 without an input scale must come from a rotate-and-quantise node of the same group; a
        // weight rotated with another group would not match it.
        if (!vx_ggml_convrot_describe(x, &node_group) || node_group != group) {
            return nullptr;
        }
        // The 4-D shape is read from the node's source, because the node itself holds only rows.
        shape_source = x->src[0];
        quantized    = true;
    }
    VXI8Attributes attrs{};
    attrs.ne1   = shape_source->ne[1];
    attrs.ne2   = shape_source->ne[2];
    attrs.ne3   = shape_source->ne[3];
    attrs.group = group;
    attrs.flags = (quantized ? VX_I8_INPUT_QUANTIZED : 0u) | (input_scale != nullptr ? VX_I8_HAS_INPUT_SCALE : 0u) |
                  (weight_scale != nullptr ? VX_I8_HAS_WEIGHT_SCALE : 0u) | (b != nullptr ? VX_I8_HAS_BIAS : 0u);
    ggml_tensor* srcs[5] = {w, x};
    int          n_srcs  = 2;
    // Absent tensors leave no gap, so positions shift and the flags tell which are there: with
    // only a weight scale and a bias, these are sources 2 and 3. The order of this list is
    // therefore part of the operation's layout.
    for (ggml_tensor* t : {input_scale, weight_scale, b}) {
        if (t != nullptr) {
            srcs[n_srcs++] = t;
        }
    }
    vx_ggml_register_extensions(ctx->backend);
    return ggml_ext_op_create(ctx->ggml_ctx, vx_ggml_i8_op(), srcs, n_srcs, &attrs);
}

ggml_tensor* ggml_ext_mul_mat_w4_convrot(GGMLRunnerContext* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* scale0,
                                         ggml_tensor* scale1, ggml_tensor* scale2, ggml_tensor* b, VXW4Kind kind,
                                         int group) {
    if (w == nullptr || x == nullptr || group < 0) {
        return nullptr;
    }
    if (group != 0 && !vx_ggml_valid_convrot_group(group)) {
        return nullptr;
    }
    // Group 0 becomes 1 before the quantising call, so both spellings share one cache entry and
    // pass the group comparison below.
    group = group == 0 ? 1 : group;
    if (x->type == GGML_TYPE_F32) {
        x = ggml_ext_quantize_i8_convrot(ctx, x, group);
    }
    int32_t node_group = -1;
    if (x == nullptr || !vx_ggml_convrot_describe(x, &node_group) || node_group != group) {
        return nullptr;
    }
    if (kind != VX_W4_CODEBOOK && (scale1 != nullptr || scale2 != nullptr)) {
        return nullptr;
    }
    const ggml_tensor* source = x->src[0];
    VXW4Attributes     attrs{};
    attrs.ne1      = source->ne[1];
    attrs.ne2      = source->ne[2];
    attrs.ne3      = source->ne[3];
    attrs.kind     = kind;
    attrs.has_bias = b != nullptr ? 1 : 0;
    ggml_tensor* srcs[6] = {w, x, scale0};
    int          n_srcs  = 3;
    // The bias follows whatever is present: source 3 normally, source 5 with a codebook.
    if (kind == VX_W4_CODEBOOK) {
        srcs[n_srcs++] = scale1;
        srcs[n_srcs++] = scale2;
    }
    if (b != nullptr) {
        srcs[n_srcs++] = b;
    }
    vx_ggml_register_extensions(ctx->backend);
    return ggml_ext_op_create(ctx->ggml_ctx, vx_ggml_w4_op(), srcs, n_srcs, &attrs);
}

// Unlike the int8 layer, this one stops the program when the node cannot be built, so its result
// needs no null check. Large batches are not folded, as the node's attributes carry the source's
// shape.
ggml_tensor* ggml_ext_linear_w4_convrot(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* scale0,
                                        ggml_tensor* scale1, ggml_tensor* scale2, ggml_tensor* b, VXW4Kind kind,
                                        int group, float scale) {
    ggml_context* c = ctx->ggml_ctx;
    if (x->type != GGML_TYPE_F32 && x->type != GGML_TYPE_I8) {
        x = ggml_ext_cast_f32(ctx, x);
    }
    x = ggml_ext_cont(ctx, x);
    if (scale != 1.0f) {
        x = ggml_scale(c, vx_dense_rows(c, x), scale);
    }
    ggml_tensor* out =
        ggml_ext_mul_mat_w4_convrot(ctx, w, x, scale0, scale1, scale2, scale == 1.0f ? b : nullptr, kind, group);
    GGML_ASSERT(out);
    return unscale_with_bias(c, out, b, scale);
}

// Looks up ids [a, bdim] as one flat list and returns [width, a, bdim]. The scale and the group
// matter only for an I8 table.
ggml_tensor* ggml_ext_embedding(GGMLRunnerContext* ctx, ggml_tensor* table, ggml_tensor* ids,
                                ggml_tensor* table_scale, int group) {
    ggml_context* c    = ctx->ggml_ctx;
    const int64_t a    = ids->ne[0];
    const int64_t bdim = ids->ne[1];
    ggml_tensor*  flat = ggml_reshape_1d(c, ids, a * bdim);
    ggml_tensor*  rows = nullptr;
    if (table->type == GGML_TYPE_I8) {
        GGML_ASSERT(ids->type == GGML_TYPE_I32);
        // The kernel reads one scale per table row, or one for all.
        GGML_ASSERT(table_scale != nullptr && table_scale->type == GGML_TYPE_F32 && ggml_is_contiguous(table_scale) &&
                    (ggml_nelements(table_scale) == 1 || ggml_nelements(table_scale) == table->ne[1]));
        GGML_ASSERT(ggml_is_contiguous(table) && table->ne[2] == 1 && table->ne[3] == 1);
        // The group must divide the row width, or the inverse rotation would leave the values
        // after the last full block rotated.
        GGML_ASSERT(group <= 1 || (vx_ggml_valid_convrot_group(group) && table->ne[0] % group == 0));
        ggml_tensor* args[3] = {table, flat, table_scale};
        // The group travels by value inside the user-data pointer, so nothing has to be kept alive
        // until the graph runs; -1 lets the library use all its threads.
        rows = ggml_custom_4d(c, GGML_TYPE_F32, table->ne[0], a * bdim, 1, 1, args, 3, ggml_ext_get_rows_i8, -1,
                              reinterpret_cast<void*>(static_cast<intptr_t>(group)));
    } else {
        rows = ggml_get_rows(c, table, ggml_reshape_3d(c, flat, a * bdim, 1, 1));
    }
    return ggml_reshape_3d(c, rows, table->ne[0], a, bdim);
}

void ggml_ext_get_rows_i8(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const int          group  = static_cast<int>(reinterpret_cast<intptr_t>(userdata));
    const ggml_tensor* weight = dst->src[0];
    const ggml_tensor* ids    = dst->src[1];
    const ggml_tensor* scales = dst->src[2];
    // Each butterfly pass below doubles a vector's length, and a group of 4^k takes k passes, so
    // dividing by sqrt(group) restores it: group 16 has two passes, a growth of 4, and a factor of
    // 1/4. The passes are linear, so the factor can be applied beforehand.
    const float        norm   = group >= 1 ? 1.0f / std::sqrt(static_cast<float>(group)) : 1.0f;
    const int64_t      dim    = weight->ne[0];
    const bool         single = ggml_nelements(scales) == 1;
    const auto*        sdata  = static_cast<const float*>(scales->data);
    // Threads take interleaved rows and write no row in common: with three threads, thread 1
    // handles rows 1, 4, 7 and so on.
    for (int64_t r = ith; r < dst->ne[1]; r += nth) {
        const int32_t token = static_cast<const int32_t*>(ids->data)[r];
        GGML_ASSERT(token >= 0 && token < weight->ne[1]);
        const float   s   = norm * (single ? sdata[0] : sdata[token]);
        const auto*   src = static_cast<const int8_t*>(weight->data) + static_cast<size_t>(token) * weight->nb[1];
        float*        out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]);
        for (int64_t j = 0; j < dim; ++j) {
            out[j] = s * static_cast<float>(src[j]);
        }
        // The scaled butterflies are their own inverse: undo the rotation.
        for (int64_t t = 1; group >= 2 && t < group; t *= 4) {
            // Each pass combines values t apart in blocks of 4t: first neighbours 0 to 3, then 0,
            // 4, 8 and 12.
            for (int64_t span = 0; span + 4 * t <= dim; span += 4 * t) {
                for (int64_t i = span; i < span + t; ++i) {
                    // All four values are read before any is written, as the pass works in place.
                    // For group 4, already halved values 2, 2, 2, -2 become 8, 0, 0, 0.
                    const float a = out[i], b = out[i + t], c = out[i + 2 * t], d = out[i + 3 * t];
                    out[i]         = a + b + c - d;
                    out[i + t]     = a + b - c + d;
                    out[i + 2 * t] = a - b + c + d;
                    out[i + 3 * t] = -a + b + c + d;
                }
            }
        }
    }
}
