// Attention (sage, flash or plain matrix products), rotary position tables
// and the adaptive modulate step, as custom nodes where a kernel exists and
// as plain tensor-library chains otherwise.

#include <cmath>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_extend_internal.h"

namespace {

// A context without a back-end always answers false, so custom nodes are built into a graph only
// after a real back-end has accepted them.
bool supported(GGMLRunnerContext* ctx, ggml_tensor* node) {
    return ctx->backend != nullptr && node != nullptr && ggml_backend_supports_op(ctx->backend, node);
}

// Adds no node when the tensor is already F32.
ggml_tensor* to_f32(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 ? x : ggml_cast(ctx->ggml_ctx, x, GGML_TYPE_F32);
}

// Sage construction; null when the back-end has no sage kernel.
ggml_tensor* sage_attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t n_head,
                            int64_t h_kv, int64_t d, int64_t l_q, int64_t l_k, int64_t n, float s, float c) {
    // Sage runs at a head width of 64 or 128, so a narrower head is padded with zeros: D = 40 gets
    // 24 extra values. Zeros add nothing to the dot products, and the extra output columns are cut
    // off at the end. The softmax scale s still comes from the real D.
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t p  = d <= 64 ? 64 : 128;
    ggml_tensor*  qs = ggml_reshape_4d(g, ggml_ext_cont(ctx, to_f32(ctx, q)), d, l_q, n_head, n);
    ggml_tensor*  ks = ggml_reshape_4d(g, ggml_ext_cont(ctx, to_f32(ctx, k)), d, l_k, h_kv, n);
    ggml_tensor*  vs = ggml_ext_cont(ctx, ggml_permute(g, v, 0, 2, 1, 3));
    if (p != d || c != 1.0f) {
        vs = to_f32(ctx, vs);
    }
    if (p != d) {
        qs = ggml_pad(g, qs, static_cast<int>(p - d), 0, 0, 0);
        ks = ggml_pad(g, ks, static_cast<int>(p - d), 0, 0, 0);
        vs = ggml_pad(g, vs, static_cast<int>(p - d), 0, 0, 0);
    }
    // The factor goes on before the F16 cast below, so that a c under 1 can bring large values
    // into the range of F16.
    if (c != 1.0f) {
        ks = ggml_scale(g, vx_dense_rows(g, ks), c);
        vs = ggml_scale(g, vx_dense_rows(g, vs), c);
    }
    vs = ggml_cast(g, vs, GGML_TYPE_F16);
    vx_ggml_register_extensions(ctx->backend);
    // Keys already carry c, so dividing the scale by c leaves the scores unchanged: (q·ck)·(s/c) =
    // (q·k)·s. The values carry c as well, and that one is undone on the output below.
    ggml_tensor* node = ggml_ext_sage_attn(ctx, qs, ks, vs, s / c, GGML_SAGE_ATTN_MODE_0);
    // The nodes built so far stay in the context but feed nothing, and the caller moves on to
    // another construction.
    if (!supported(ctx, node)) {
        return nullptr;
    }
    if (c != 1.0f) {
        node = ggml_scale(g, vx_dense_rows(g, node), 1.0f / c);
    }
    if (p != d) {
        node = ggml_ext_slice(ctx, node, 0, 0, d, true);
    }
    return node; // [D, H, L_q, N]
}

// Flash construction; null when the back-end cannot run the fused node.
ggml_tensor* flash_attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* mask, int64_t n_head, int64_t d, int64_t l_q, int64_t l_k, int64_t h_kv,
                             int64_t n, float s, float c) {
    ggml_context* g      = ctx->ggml_ctx;
    const bool    padded = d >= 1 && d <= 63 && q->ne[0] == d && k->ne[0] == d && q->type == GGML_TYPE_F32 &&
                        k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32 &&
                        vx_backend_supports_cuda_mma(ctx->backend);
    if (padded) {
        q = ggml_pad(g, q, static_cast<int>(64 - d), 0, 0, 0);
        k = ggml_pad(g, k, static_cast<int>(64 - d), 0, 0, 0);
        v = ggml_pad(g, v, static_cast<int>(64 - d), 0, 0, 0);
    }
    // Scaling comes before the cast for keys and values alike; after it, an entry too large for
    // F16 would already be infinite.
    if (c != 1.0f) {
        k = ggml_scale(g, vx_dense_rows(g, k), c);
    }
    ggml_tensor* keys = ggml_cast(g, k, GGML_TYPE_F16);
    if (c != 1.0f) {
        v = ggml_scale(g, vx_dense_rows(g, v), c);
    }
    ggml_tensor* vp     = ggml_permute(g, v, 0, 2, 1, 3); // [D, L_k, H_kv, N]
    ggml_tensor* values = ggml_cast(g, vp, GGML_TYPE_F16);
    // The values are a permuted view here. A back-end that cannot cast such strides gets a dense
    // copy first, at the cost of one more node.
    if (ctx->backend != nullptr && !ggml_backend_supports_op(ctx->backend, values)) {
        values = ggml_cast(g, ggml_cont(g, vp), GGML_TYPE_F16);
    }
    // Heads and batches share axis 2, matching the layout of the queries and keys.
    values = ggml_reshape_3d(g, values, values->ne[0], l_k, h_kv * n);
    if (mask != nullptr) {
        // A mask with fewer rows, such as one row meant for every query, is repeated to L_q rows
        // because the fused node does not broadcast that axis.
        if (mask->ne[1] != l_q) {
            mask = ggml_repeat_4d(g, mask, mask->ne[0], l_q, mask->ne[2], mask->ne[3]);
        }
        mask = ggml_cast(g, mask, GGML_TYPE_F16);
    }
    ggml_tensor* fa = ggml_flash_attn_ext(g, q, keys, values, mask, s / c, 0.0f, 0.0f);
    if (ctx->backend != nullptr && !ggml_backend_supports_op(ctx->backend, fa)) {
        return nullptr;
    }
    ggml_prec_set_acc(fa, GGML_PREC_F32);
    if (c != 1.0f) {
        fa = ggml_scale(g, vx_dense_rows(g, fa), 1.0f / c);
    }
    if (padded) {
        fa = ggml_ext_slice(ctx, fa, 0, 0, d, true);
    }
    // fa is [D, H·N, L_q]: the heads of one query position, batches outermost.
    return ggml_view_4d(g, fa, d, n_head, l_q, n, fa->nb[1], fa->nb[2], fa->nb[1] * n_head, 0);
}

// Builds attention from two matrix products and a softmax, and is the path that remains when the
// fused ones are ruled out. It takes no K/V scale: that factor cancels out of the result, so
// leaving it out changes only the intermediate range.
ggml_tensor* matrix_attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                              ggml_tensor* mask, int64_t n_head, int64_t d, int64_t l_q, int64_t l_k, int64_t h_kv,
                              int64_t n, float s) {
    ggml_context* g      = ctx->ggml_ctx;
    ggml_tensor*  values = ggml_ext_cont(ctx, ggml_permute(g, v, 1, 2, 0, 3)); // [L_k, D, H_kv, N]
    values               = ggml_reshape_3d(g, values, l_k, d, h_kv * n);
    // With fewer key heads than query heads the product broadcasts axis 2, each key head serving a
    // run of neighbouring query heads. For H = 8, H_kv = 2 and N = 2, query index 9 (batch 1, head
    // 1) uses key index 9 / 4 = 2, which is batch 1, head 0.
    ggml_tensor* scores  = ggml_mul_mat(g, k, q); // [L_k, L_q, H·N]
    ggml_prec_set_acc(scores, GGML_PREC_F32);
    // The mask is added to scores that are already scaled, so the scale has to be a node of its
    // own ahead of the addition. Working in place is possible because nothing else reads the fresh
    // product.
    if (mask != nullptr) {
        scores = ggml_scale_inplace(g, scores, s);
        scores = ggml_add_inplace(g, scores, mask);
        scores = ggml_soft_max_inplace(g, scores);
    } else {
        // The softmax scales each row as it reads it (the same products as a
        // scale node), which saves a pass over scores that can be far larger
        // than the caches.
        scores = ggml_soft_max_ext_inplace(g, scores, nullptr, s, 0.0f);
    }
    ggml_tensor* out = ggml_mul_mat(g, values, scores); // [D, L_q, H·N]
    out              = ggml_reshape_4d(g, out, d, l_q, n_head, n);
    return ggml_permute(g, out, 0, 2, 1, 3); // [D, H, L_q, N]
}

} // namespace

// Brings both input layouts to the pre-split one, then tries sage, flash and plain products in
// that order. A null from one of the first two means "not on this back-end" and falls through to
// the next; the last needs no custom or fused node.
ggml_tensor* ggml_ext_attention_ext(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    int64_t n_head, ggml_tensor* mask, bool skip_reshape, bool flash, float kv_scale,
                                    bool* flash_used) {
    ggml_context* g = ctx->ggml_ctx;
    const float   c = ctx->attn_scale > 0.0f ? ctx->attn_scale : kv_scale;
    // Cleared up front, so the caller also reads false when sage or the matrix path ends up doing
    // the work.
    if (flash_used != nullptr) {
        *flash_used = false;
    }

    int64_t d, h_kv, n;
    // In the pre-split layout only v keeps the batch on an axis of its own. With k->ne[2] = 16 and
    // v->ne[3] = 2 there are 8 key heads.
    if (skip_reshape) {
        d    = v->ne[0];
        n    = v->ne[3];
        h_kv = k->ne[2] / n;
    } else {
        // The key head count follows from the width: q of width 512 with 8 heads gives D = 64, and
        // k of width 128 then has 2 heads.
        d    = q->ne[0] / n_head;
        h_kv = k->ne[0] / d;
        n    = q->ne[2];
    }
    const int64_t l_q = q->ne[1];
    const int64_t l_k = k->ne[1];
    const float   s   = 1.0f / std::sqrt(static_cast<float>(d));

    if (!skip_reshape) {
        q = ggml_reshape_4d(g, q, d, n_head, l_q, n);
        q = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3)), d, l_q, n_head * n);
        k = ggml_reshape_4d(g, k, d, h_kv, l_k, n);
        k = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3)), d, l_k, h_kv * n);
        // Unlike q and k, v keeps heads ahead of positions, because the paths need different
        // permutations of it and each applies its own.
        v = ggml_reshape_4d(g, v, d, h_kv, l_k, n);
    }

    ggml_tensor* out = nullptr;
    // Sage takes no mask, and 128 is the widest head it can be padded to.
    if (ctx->sage_attn_enabled && mask == nullptr && d >= 1 && d <= 128) {
        out = sage_attention(ctx, q, k, v, n_head, h_kv, d, l_q, l_k, n, s, c);
    }
    // Batches are folded into the head axis for the fused node, so a mask that differs along axis
    // 3 has nothing to line up with and goes to the matrix path.
    if (out == nullptr && flash && (mask == nullptr || mask->ne[3] == 1)) {
        out = flash_attention(ctx, q, k, v, mask, n_head, d, l_q, l_k, h_kv, n, s, c);
        if (out != nullptr && flash_used != nullptr) {
            *flash_used = true;
        }
    }
    if (out == nullptr) {
        out = matrix_attention(ctx, q, k, v, mask, n_head, d, l_q, l_k, h_kv, n, s);
    }
    // Each path yields [D, H, L_q, N], possibly as a view with strides out of order, so it is made
    // dense before heads are merged into one row.
    return ggml_reshape_3d(g, ggml_ext_cont(ctx, out), d * n_head, l_q, n);
}

// Only creates the node; whether the back-end can run it is for the caller to ask, as
// sage_attention does.
ggml_tensor* ggml_ext_sage_attn(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                                ggml_sage_attn_mode mode) {
    VXSageAttentionParams attrs{scale, mode};
    ggml_tensor*          srcs[3] = {q, k, v};
    return ggml_ext_op_create(ctx->ggml_ctx, vx_ggml_sage_attn_op(), srcs, 3, &attrs);
}

// Uses the custom node where the back-end takes it, otherwise spells the rotation out. Interleaved
// pairs are neighbours (0,1), (2,3); otherwise value i pairs with value i + D/2.
ggml_tensor* ggml_ext_rope_apply(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t r   = pe->ne[2];
    const int64_t rot = 2 * r;
    const int64_t d   = x->ne[0];
    GGML_ASSERT(rot > 0 && rot <= d && "rot_dim > 0 && rot_dim <= x->ne[0]");
    const int64_t h = x->ne[1], l = x->ne[2], n = x->ne[3];

    if (ctx->backend != nullptr && x->type == GGML_TYPE_F32 && d % 2 == 0 && pe->type == GGML_TYPE_F32 &&
        pe->ne[0] == 2 && pe->ne[1] == 2 && r <= d / 2 && pe->ne[3] == l) {
        vx_ggml_register_extensions(ctx->backend);
        VXRopeAttributes attrs{interleaved ? 1 : 0};
        ggml_tensor*     srcs[2] = {x, pe};
        ggml_tensor*     node    = ggml_ext_op_create(g, vx_ggml_rope_op(), srcs, 2, &attrs);
        if (supported(ctx, node)) {
            return node;
        }
    }

    // With D = 128 and R = 48, 96 values are rotated and 32 pass through. The recursive call sees
    // a width equal to 2R, so it goes no deeper. The remainder is permuted to the same [.., L,
    // H·N] layout before the two are joined.
    if (rot < d) {
        ggml_tensor* head = ggml_ext_rope_apply(ctx, ggml_ext_slice(ctx, x, 0, 0, rot, true), pe, interleaved);
        ggml_tensor* rest = ggml_ext_slice(ctx, x, 0, rot, d, true);
        rest              = ggml_cont(g, ggml_permute(g, rest, 0, 2, 1, 3));
        rest              = ggml_reshape_3d(g, rest, d - rot, l, h * n);
        return ggml_concat(g, head, rest, 0);
    }

    ggml_tensor* xp = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3)); // [D, L, H, N]
    if (interleaved) {
        const int64_t half = d / 2;
        // [2, D/2, L, H·N] -> [D/2, L, H·N, 2]: the even and odd planes outermost.
        ggml_tensor* xs = ggml_reshape_4d(g, xp, 2, half, l, h * n);
        xs              = ggml_cont(g, ggml_permute(g, xs, 3, 0, 1, 2));
        const size_t plane = xs->nb[3];
        ggml_tensor* even  = ggml_view_3d(g, xs, half, l, h * n, xs->nb[1], xs->nb[2], 0);
        ggml_tensor* odd   = ggml_view_3d(g, xs, half, l, h * n, xs->nb[1], xs->nb[2], plane);
        // Each value is doubled so that one product yields its share of both outputs of the pair:
        // out[b] = even·pe[0,b] + odd·pe[1,b]. The tables have no head axis and broadcast over
        // H·N.
        even = ggml_repeat_4d(g, ggml_reshape_4d(g, ggml_cont(g, even), 1, half, l, h * n), 2, half, l, h * n);
        odd  = ggml_repeat_4d(g, ggml_reshape_4d(g, ggml_cont(g, odd), 1, half, l, h * n), 2, half, l, h * n);
        // pe [2(a), 2(b), R, L] -> [2(b), R, L, 2(a)]
        ggml_tensor* pt  = ggml_cont(g, ggml_permute(g, pe, 3, 0, 1, 2));
        ggml_tensor* pe0 = ggml_view_3d(g, pt, 2, r, l, pt->nb[1], pt->nb[2], 0);
        ggml_tensor* pe1 = ggml_view_3d(g, pt, 2, r, l, pt->nb[1], pt->nb[2], pt->nb[3]);
        ggml_tensor* out = ggml_add_inplace(g, ggml_mul(g, even, pe0), ggml_mul(g, odd, pe1));
        return ggml_reshape_3d(g, out, d, l, h * n);
    }
    const int64_t half   = d / 2;
    ggml_tensor*  first  = ggml_view_4d(g, xp, half, l, h, n, xp->nb[1], xp->nb[2], xp->nb[3], 0);
    ggml_tensor*  second = ggml_view_4d(g, xp, half, l, h, n, xp->nb[1], xp->nb[2], xp->nb[3], half * xp->nb[0]);
    // pe [2(a), 2(b), R, L] -> [R, L, 2(a), 2(b)]
    ggml_tensor* pt  = ggml_cont(g, ggml_permute(g, pe, 2, 3, 0, 1));
    // Only two of the four matrix entries are read, so this branch relies on pe holding true
    // rotations; the interleaved one uses all four. A quarter turn (cos 0, sin 1) takes the pair
    // (1, 0) to (0, 1).
    ggml_tensor* cos = ggml_view_2d(g, pt, r, l, pt->nb[1], 0);           // M(0, 0)
    ggml_tensor* sin = ggml_view_2d(g, pt, r, l, pt->nb[1], pt->nb[3]);   // M(0, 1)
    ggml_tensor* a   = ggml_sub(g, ggml_mul(g, first, cos), ggml_mul(g, second, sin));
    ggml_tensor* b   = ggml_add(g, ggml_mul(g, first, sin), ggml_mul(g, second, cos));
    ggml_tensor* out = ggml_concat(g, a, b, 0);
    return ggml_reshape_3d(g, out, d, l, h * n);
}

// Computes x·(1 + scale) + shift: x = 2, scale = 0.5 and shift = 1 give 4. A scale of 0 leaves x
// as it was, apart from the shift.
ggml_tensor* ggml_ext_modulate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    ggml_context* g = ctx->ggml_ctx;
    const bool all_f32 = x->type == GGML_TYPE_F32 && scale->type == GGML_TYPE_F32 &&
                         (shift == nullptr || shift->type == GGML_TYPE_F32);
    // A null back-end matches none of these tests and so gets the plain chain.
    const bool kind = vx_backend_is_cpu(ctx->backend) || vx_backend_is(ctx->backend, "CUDA") ||
                      vx_backend_is(ctx->backend, "ROCm") || vx_backend_is(ctx->backend, "MUSA") ||
                      vx_backend_is(ctx->backend, "Vulkan");
    if (all_f32 && kind) {
        vx_ggml_register_extensions(ctx->backend);
        ggml_tensor* srcs[3] = {x, scale, shift};
        // Without a shift the node has two sources, so the null third entry is never passed on.
        ggml_tensor* node    = ggml_ext_op_create(g, vx_ggml_modulate_op(), srcs, shift != nullptr ? 3 : 2, nullptr);
        // A back-end of the right kind may still lack the kernel; the plain
        // chain below then runs instead of a graph the back-end rejects.
        if (supported(ctx, node)) {
            return node;
        }
    }
    // The CPU binary kernels take a second operand of another type only when
    // it is F32 (an F32 x F16 product aborts mid-compute), so an F32 input
    // gets its scale and shift in F32.
    if (x->type == GGML_TYPE_F32) {
        scale = to_f32(ctx, scale);
        shift = shift != nullptr ? to_f32(ctx, shift) : nullptr;
    }
    ggml_tensor* t = ggml_add(g, x, ggml_mul(g, x, scale));
    return shift != nullptr ? ggml_add(g, t, shift) : t;
}
