// Basic graph helpers: views, activations, padding, concatenation, constants,
// conversion, repetition, normalisation and timestep embeddings.

#include "core/graph/ggml_extend.h"

#include <cstdint>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_extend_internal.h"

// Used as it is when element, dimension-2 and dimension-3 strides are dense
// (the dimension-1 stride is not checked), else copied.
ggml_tensor* vx_dense_rows(ggml_context* ctx, ggml_tensor* x) {
    // This is the layout ggml_scale asserts. A slice along dimension 0 passes, because its rows
    // keep their old spacing; a slice along dimension 1 of a tensor with several planes is copied,
    // because nb[2] still spans the full planes.
    const bool dense = x->nb[0] == ggml_type_size(x->type) && x->nb[2] == x->nb[1] * x->ne[1] &&
                       x->nb[3] == x->nb[2] * x->ne[2];
    return dense ? x : ggml_cont(ctx, x);
}

ggml_tensor* ggml_ext_cont(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_is_contiguous(x) ? x : ggml_cont(ctx->ggml_ctx, x);
}

// p[i] names the source axis that ends up at position i, while ggml_permute wants the destination
// of each source axis, so the permutation is inverted. For (2, 0, 1, 3) the loop gives dest = (1,
// 2, 0, 3).
ggml_tensor* ggml_ext_torch_permute(GGMLRunnerContext* ctx, ggml_tensor* x, int p0, int p1, int p2, int p3) {
    const int p[4] = {p0, p1, p2, p3};
    int       dest[4];
    for (int k = 0; k < 4; ++k) {
        bool found = false;
        for (int i = 0; i < 4; ++i) {
            if (p[i] == k) {
                dest[k] = i;
                found   = true;
                break;
            }
        }
        // All four values 0 to 3 must be found in four slots, so this also rejects duplicates and
        // values out of range.
        GGML_ASSERT(found && "Invalid permute input: must be a permutation of 0-3");
    }
    return ggml_permute(ctx->ggml_ctx, x, dest[0], dest[1], dest[2], dest[3]);
}

ggml_tensor* ggml_ext_slice(GGMLRunnerContext* ctx, ggml_tensor* x, int dim, int64_t start, int64_t end,
                            bool make_contiguous) {
    GGML_ASSERT(dim >= 0 && dim < 4);
    const int64_t extent = x->ne[dim];
    if (extent == 1) {
        return x;
    }
    // Negative bounds count from the end: with extent 10, start -3 becomes 7 and end -1 becomes 9.
    // The end is exclusive, so reaching the last element takes the extent itself; an end of 0
    // stays 0 and fails the assertion below.
    if (start < 0) {
        start = (start % extent + extent) % extent;
    }
    if (end < 0) {
        end = (end % extent + extent) % extent;
    }
    GGML_ASSERT(end > start);
    GGML_ASSERT(start >= 0 && start < x->ne[dim]);
    GGML_ASSERT(end > start && end <= x->ne[dim]);
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[dim]       = end - start;
    // The view keeps the strides of x and only moves the start, so without the copy below it
    // shares storage with x.
    ggml_tensor* v = ggml_view_4d(ctx->ggml_ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                                  static_cast<size_t>(start) * x->nb[dim]);
    return make_contiguous ? ggml_cont(ctx->ggml_ctx, v) : v;
}

std::vector<ggml_tensor*> ggml_ext_chunk(GGMLRunnerContext* ctx, ggml_tensor* x, int num, int64_t dim,
                                         bool make_contiguous) {
    GGML_ASSERT(dim >= 0 && dim < 4);
    std::vector<ggml_tensor*> out;
    if (num < 1) {
        return out;
    }
    // Only even splits are accepted: an extent of 12 in 3 chunks gives a step of 4 at offsets 0, 4
    // and 8.
    GGML_ASSERT(x->ne[dim] % num == 0);
    const int64_t step = x->ne[dim] / num;
    int64_t       ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[dim]             = step;
    for (int i = 0; i < num; ++i) {
        ggml_tensor* v = ggml_view_4d(ctx->ggml_ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                                      static_cast<size_t>(i * step) * x->nb[dim]);
        out.push_back(make_contiguous ? ggml_cont(ctx->ggml_ctx, v) : v);
    }
    return out;
}

ggml_tensor* ggml_ext_silu_act(GGMLRunnerContext* ctx, ggml_tensor* x, bool gate_first) {
    // SwiGLU splits dimension 0 into two halves, one passed through SiLU and multiplied by the
    // other, so the result is half as wide. gate_first tells which half gets the SiLU.
    GGML_ASSERT(x->ne[0] % 2 == 0);
    // The GLU operations assert this weaker form of contiguity, so a copy is made only when it
    // does not hold.
    if (!ggml_is_contiguous_1(x)) {
        x = ggml_cont(ctx->ggml_ctx, x);
    }
    return gate_first ? ggml_swiglu(ctx->ggml_ctx, x) : ggml_swiglu_swapped(ctx->ggml_ctx, x);
}

ggml_tensor* ggml_ext_situ(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* gate) {
    // The tensor library has no fused SiTU unit, so the plain chain is the only
    // construction on every back-end.
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor*  a = x;
    ggml_tensor*  g = gate;
    // Without a separate gate, x carries both parts: with ne[0] = 8, elements 0 to 3 are the value
    // and 4 to 7 the gate.
    if (g == nullptr) {
        const int64_t h = x->ne[0] / 2;
        a               = ggml_ext_slice(ctx, x, 0, 0, h, true);
        g               = ggml_ext_slice(ctx, x, 0, h, 2 * h, true);
    }
    // 4 * tanh(g / 4) stays close to g for small g and never exceeds 4 in magnitude; the value
    // below is bounded by 25 in the same way. Multiplying by sigmoid(g) makes the gate a SiLU with
    // a bounded linear factor.
    ggml_tensor* soft_gate = ggml_scale(c, ggml_tanh(c, ggml_scale(c, g, 0.25f)), 4.0f);
    ggml_tensor* value     = ggml_scale(c, ggml_tanh(c, ggml_scale(c, a, 0.04f)), 25.0f);
    return ggml_mul(c, ggml_mul(c, soft_gate, ggml_sigmoid(c, g)), value);
}

ggml_tensor* ggml_ext_scale(GGMLRunnerContext* ctx, ggml_tensor* x, float factor, bool in_place) {
    // When this has to copy, an in-place scale writes into the copy and the caller's tensor keeps
    // its values.
    x = vx_dense_rows(ctx->ggml_ctx, x);
    return in_place ? ggml_scale_inplace(ctx->ggml_ctx, x, factor) : ggml_scale(ctx->ggml_ctx, x, factor);
}

ggml_tensor* ggml_ext_gelu(GGMLRunnerContext* ctx, ggml_tensor* x, bool in_place) {
    // As in ggml_ext_scale, in_place overwrites the caller's data only if x was contiguous
    // already.
    x = ggml_ext_cont(ctx, x);
    return in_place ? ggml_gelu_inplace(ctx->ggml_ctx, x) : ggml_gelu(ctx->ggml_ctx, x);
}

ggml_tensor* ggml_ext_gelu_quick(GGMLRunnerContext* ctx, ggml_tensor* x, bool in_place) {
    x = ggml_ext_cont(ctx, x);
    return in_place ? ggml_gelu_quick_inplace(ctx->ggml_ctx, x) : ggml_gelu_quick(ctx->ggml_ctx, x);
}

ggml_tensor* ggml_ext_pad_ext(GGMLRunnerContext* ctx, ggml_tensor* x, int lp0, int rp0, int lp1, int rp1, int lp2,
                              int rp2, int lp3, int rp3, bool circular_x, bool circular_y) {
    ggml_context* c = ctx->ggml_ctx;
    // One circular operation takes all eight amounts here, so dimensions 2 and 3 wrap as well.
    // With a single flag they are padded with zeros further down.
    if (circular_x && circular_y) {
        return ggml_pad_ext_circular(c, x, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3);
    }
    if (circular_x && (lp0 != 0 || rp0 != 0)) {
        x   = ggml_pad_ext_circular(c, x, lp0, rp0, 0, 0, 0, 0, 0, 0);
        // Cleared so that the zero padding below does not pad this dimension a second time.
        lp0 = rp0 = 0;
    }
    if (circular_y && (lp1 != 0 || rp1 != 0)) {
        x   = ggml_pad_ext_circular(c, x, 0, 0, lp1, rp1, 0, 0, 0, 0);
        lp1 = rp1 = 0;
    }
    if (lp0 == 0 && rp0 == 0 && lp1 == 0 && rp1 == 0 && lp2 == 0 && rp2 == 0 && lp3 == 0 && rp3 == 0) {
        return x;
    }
    ggml_tensor* p = ggml_pad_ext(c, x, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3);
    // Example for the fallback: five elements with lp0 = 2 and rp0 = 1 get three zeros at the end,
    // and rolling by 2 brings two of them to the front, leaving one behind. The first p is then
    // simply not used by the result.
    if (ctx->backend != nullptr && !ggml_backend_supports_op(ctx->backend, p)) {
        // Everything appended at the end, then rolled forward by the leading amounts.
        p = ggml_pad_ext(c, x, 0, lp0 + rp0, 0, lp1 + rp1, 0, lp2 + rp2, 0, lp3 + rp3);
        p = ggml_roll(c, p, lp0, lp1, lp2, lp3);
    }
    return p;
}

ggml_tensor* ggml_ext_pad(GGMLRunnerContext* ctx, ggml_tensor* x, int p0, int p1, int p2, int p3, bool circular_x,
                          bool circular_y) {
    return ggml_ext_pad_ext(ctx, x, 0, p0, 0, p1, 0, p2, 0, p3, circular_x, circular_y);
}

int64_t ggml_ext_rows_per_buffer(GGMLRunnerContext* ctx, size_t row_bytes) {
    if (ctx == nullptr || ctx->backend == nullptr) {
        // Zero is returned only when there is no back-end to ask; otherwise the result is at least
        // 1, even if a single row exceeds the buffer.
        return 0;
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(ctx->backend);
    size_t alignment                = buft != nullptr ? ggml_backend_buft_get_alignment(buft) : 1;
    size_t max_size = ctx->max_buffer_size_override > 0 ? ctx->max_buffer_size_override
                      : buft != nullptr                 ? ggml_backend_buft_get_max_size(buft)
                                                        : SIZE_MAX;
    alignment        = alignment > 0 ? alignment : 1;
    // Rounded down to a multiple of the alignment: a limit of 1000 bytes with alignment 64 leaves
    // 960, which holds 9 rows of 100 bytes.
    const size_t usable = alignment * (max_size / alignment);
    const size_t rows   = usable / (row_bytes > 0 ? row_bytes : 1);
    if (rows < 1) {
        return 1;
    }
    // A back-end may report SIZE_MAX as its limit, which with tiny rows would not fit the signed
    // result.
    return rows > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(rows);
}

ggml_tensor* ggml_ext_vec_concat(GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& xs, int dim) {
    GGML_ASSERT(!xs.empty());
    // Joins neighbours pairwise, which keeps the order but makes the graph shallower than a chain:
    // five tensors become three, then two, then one. An odd last tensor moves on to the next round
    // unchanged.
    while (xs.size() > 1) {
        std::vector<ggml_tensor*> next;
        for (size_t i = 0; i + 1 < xs.size(); i += 2) {
            next.push_back(ggml_concat(ctx->ggml_ctx, xs[i], xs[i + 1], dim));
        }
        if (xs.size() % 2 == 1) {
            next.push_back(xs.back());
        }
        // xs is the caller's vector, so after the call it holds only the joined tensor.
        xs.swap(next);
    }
    return xs[0];
}

ggml_tensor* ggml_ext_full(GGMLRunnerContext* ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // The constant is found by name, so it must have been created in this ggml context before any
    // helper built on this one is called. Scaling it and repeating the result gives a filled
    // tensor without new input data.
    ggml_tensor* one = ggml_get_tensor(ctx->ggml_ctx, VX_BUILD_IN_ONE);
    GGML_ASSERT(one != nullptr);
    one = vx_dense_rows(ctx->ggml_ctx, one);
    return ggml_repeat_4d(ctx->ggml_ctx, ggml_scale(ctx->ggml_ctx, one, value), ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_ext_zeros(GGMLRunnerContext* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ggml_ext_full(ctx, 0.0f, ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_ext_ones(GGMLRunnerContext* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ggml_ext_full(ctx, 1.0f, ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_ext_zeros_like(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_ext_zeros(ctx, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

ggml_tensor* ggml_ext_cast_f32(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    // Both constructions reshape, which needs dense storage.
    ggml_tensor*  src = ggml_ext_cont(ctx, x);
    const int64_t n   = ggml_nelements(src);
    ggml_tensor*  out = nullptr;
    if (vx_backend_is(ctx->backend, "Vulkan")) {
        ggml_tensor* zero = ggml_get_tensor(c, VX_BUILD_IN_ZERO_INT);
        GGML_ASSERT(zero != nullptr);
        // Flattened to a single row of n elements, of which row 0 is fetched; ggml_get_rows
        // delivers F32 for float and quantized sources.
        out = ggml_get_rows(c, ggml_reshape_1d(c, src, n), zero);
    } else {
        // A product with 1 converts any element type to F32.
        ggml_tensor* q   = ggml_reshape_2d(c, src, 1, n);
        ggml_tensor* one = ggml_ext_ones(ctx, 1, 1, 1, 1);
        // ggml_mul_mat refuses a transposed first operand, hence the swap. The result is n x 1 or
        // 1 x n; both hold n elements, so the final reshape to the shape of x fits either.
        out              = ggml_is_transposed(q) ? ggml_mul_mat(c, one, q) : ggml_mul_mat(c, q, one);
    }
    return ggml_reshape(c, out, x);
}

ggml_tensor* ggml_ext_repeat_4d(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t ne0, int64_t ne1, int64_t ne2,
                                int64_t ne3) {
    // On Vulkan the half-precision types are repeated as F32 and cast back, so the result has the
    // type of x on both paths.
    if ((x->type == GGML_TYPE_BF16 || x->type == GGML_TYPE_F16) && vx_backend_is(ctx->backend, "Vulkan")) {
        ggml_tensor* r = ggml_repeat_4d(ctx->ggml_ctx, ggml_ext_cast_f32(ctx, x), ne0, ne1, ne2, ne3);
        return ggml_cast(ctx->ggml_ctx, r, x->type);
    }
    return ggml_repeat_4d(ctx->ggml_ctx, x, ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_ext_repeat(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shape) {
    return ggml_ext_repeat_4d(ctx, x, shape->ne[0], shape->ne[1], shape->ne[2], shape->ne[3]);
}

ggml_tensor* ggml_ext_layer_norm(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    // ggml_norm yields a new tensor, so the in-place steps below do not overwrite the caller's x.
    // The bias is applied only together with a weight.
    x = ggml_norm(ctx->ggml_ctx, x, eps);
    if (w != nullptr) {
        x = ggml_mul_inplace(ctx->ggml_ctx, x, w);
        if (b != nullptr) {
            x = ggml_add_inplace(ctx->ggml_ctx, x, b);
        }
    }
    return x;
}

ggml_tensor* ggml_ext_group_norm(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                 int num_groups, float eps) {
    ggml_context* c = ctx->ggml_ctx;
    // ggml_group_norm takes dimension 2 as channels, so a weight of length 32 becomes 1 x 1 x 32 x
    // 1 and broadcasts over width and height. Weight and bias are used only as a pair.
    if (w != nullptr && b != nullptr && ggml_n_dims(x) > 2) {
        w = ggml_reshape_4d(c, w, 1, 1, w->ne[0], 1);
        b = ggml_reshape_4d(c, b, 1, 1, b->ne[0], 1);
    }
    x = ggml_group_norm(c, x, num_groups, eps);
    if (w != nullptr && b != nullptr) {
        x = ggml_mul_inplace(c, x, w);
        x = ggml_add_inplace(c, x, b);
    }
    return x;
}

ggml_tensor* ggml_ext_timestep_embedding(GGMLRunnerContext* ctx, ggml_tensor* timesteps, int dim, int max_period,
                                         float time_factor) {
    timesteps = vx_dense_rows(ctx->ggml_ctx, timesteps);
    // The factor is applied before the embedding: with 1000, a timestep of 0.5 is embedded as 500.
    // The output holds one row of dim values per timestep.
    timesteps = ggml_scale(ctx->ggml_ctx, timesteps, time_factor);
    return ggml_timestep_embedding(ctx->ggml_ctx, timesteps, dim, max_period);
}
