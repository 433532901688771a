/*
 * Adds ggml graph nodes that either form a low-rank weight difference or apply a factorised
 * Kronecker weight straight to an input. ggml_ext_merge_lora chains matrix products and, for a
 * kernel core, two mode products. The LoKr path has two steps: lokr_forward_supported validates
 * the factor shapes, then ggml_ext_lokr_forward reshapes the input so that each factor acts on its
 * own axis. Both steps read a decomposed W2 kernel through lokr_w2b_kernel_extents, so they agree
 * on its form. The helpers keep no state; tensors are created in the runner's ggml context.
 */
#include "model/adapter/lora_ops.h"

#include <cmath>

#include "core/graph/ggml_extend_backend.h"

namespace {

// Exchanges axis 0 and axis `axis` (a view).
ggml_tensor* swap_axis0(ggml_context* c, ggml_tensor* t, int axis) {
    // Swapping two axes is its own inverse, so ggml_ext_mul_n_mode uses the same call to bring an
    // axis forward and to put it back. With axis 0 the permutation is the identity.
    int p[4] = {0, 1, 2, 3};
    p[0]     = axis;
    p[axis]  = 0;
    return ggml_permute(c, t, p[0], p[1], p[2], p[3]);
}

// W applied to the first axis of x: the full factor, or b followed by a.
ggml_tensor* apply_factor(ggml_context* c, ggml_tensor* x, ggml_tensor* full, ggml_tensor* a, ggml_tensor* b) {
    // A complete matrix takes precedence over the pair. With the pair, b first reduces x to the
    // rank and a then expands it, so the large product a·b is never formed.
    if (full != nullptr) {
        return ggml_mul_mat(c, full, x);
    }
    return ggml_mul_mat(c, a, ggml_mul_mat(c, b, x));
}

ggml_tensor* op_to_f16(ggml_context* c, ggml_tensor* t) {
    return t == nullptr || t->type == GGML_TYPE_F16 ? t : ggml_cast(c, t, GGML_TYPE_F16);
}

} // namespace

// Accepts a factor that is already a kernel, a kernel whose k x k extents were folded into the
// channel axis, or a matrix with kernel and channels flattened together. On false, ne may already
// be partly written, so the caller must not read it.
bool lokr_w2b_kernel_extents(const ggml_tensor* w2b, int64_t vq, int64_t ne[4]) {
    if (vq <= 0) {
        return false;
    }
    if (ggml_n_dims(w2b) == 4) {
        ne[0] = w2b->ne[0];
        ne[1] = w2b->ne[1];
        ne[2] = w2b->ne[2];
        ne[3] = w2b->ne[3];
        if (w2b->ne[2] == vq) {
            return true;
        }
        // The integer division drops a remainder, so the product is checked again afterwards. With
        // vq = 4, ne[2] = 36 gives k = 3 and passes, 37 also gives k = 3 but fails 37 == 36, and
        // ne[2] below vq gives k = 0.
        const int64_t k = static_cast<int64_t>(std::floor(std::sqrt(static_cast<double>(w2b->ne[2] / vq))));
        if (k < 1 || w2b->ne[2] != vq * k * k) {
            return false;
        }
        ne[0] = w2b->ne[0] * k;
        ne[1] = w2b->ne[1] * k;
        ne[2] = w2b->ne[2] / (k * k);
        return true;
    }
    // Flattened form: ne[0] = 2880 with vq = 320 gives k = 3 and the extents [3, 3, 320, rank].
    const int64_t k = static_cast<int64_t>(std::floor(std::sqrt(static_cast<double>(w2b->ne[0] / vq))));
    if (k < 1 || w2b->ne[0] != vq * k * k) {
        return false;
    }
    ne[0] = k;
    ne[1] = k;
    ne[2] = w2b->ne[0] / (k * k);
    ne[3] = w2b->ne[1];
    return true;
}

namespace {

bool is_matrix(const ggml_tensor* t) {
    return t == nullptr || ggml_n_dims(t) <= 2;
}

} // namespace

ggml_tensor* ggml_ext_merge_lora(GGMLRunnerContext* ctx, ggml_tensor* down, ggml_tensor* up, ggml_tensor* mid) {
    ggml_context* c  = ctx->ggml_ctx;
    const int up_dims = ggml_n_dims(up);
    // ggml_n_dims ignores trailing axes of size 1, so an up factor with a single output looks
    // one-dimensional, and its length is the rank rather than the output count.
    const int64_t u  = up_dims == 1 ? 1 : up->ne[up_dims - 1];
    ggml_tensor* upm = ggml_reshape_2d(c, ggml_ext_cont(ctx, up), ggml_nelements(up) / u, u); // [rank, out]

    const int64_t d = ggml_n_dims(down) <= 2 ? down->ne[1] : down->ne[3];
    ggml_tensor* dm = ggml_reshape_2d(c, ggml_ext_cont(ctx, down), ggml_nelements(down) / d, d);
    // ggml_mul_mat contracts axis 0 of both operands, so the rank has to come first here as it
    // does in upm.
    ggml_tensor* D  = ggml_cont(c, ggml_transpose(c, dm)); // [rank, in]

    // The product of [rank, out] and [rank, in] comes out as [out, in], hence the final transpose.
    if (mid == nullptr) {
        return ggml_cont(c, ggml_transpose(c, ggml_mul_mat(c, upm, D))); // [in, out]
    }
    // mid [kw, kh, rank_down, rank_up]: the down side becomes the inputs, the up side the outputs.
    ggml_tensor* k = ggml_ext_mul_n_mode(ctx, ggml_ext_mul_n_mode(ctx, mid, D, 2), upm, 3);
    return ggml_cont(c, k); // [kw, kh, in, out]
}

// Brings the axis to the front, flattens the rest, multiplies and undoes the moves. For a [3, 3,
// 8, 16], b [8, 320] and mode 2: [8, 3, 3, 16], [8, 144], product [144, 320], transposed [320,
// 144], reshaped [320, 3, 3, 16], swapped back to [3, 3, 320, 16].
ggml_tensor* ggml_ext_mul_n_mode(GGMLRunnerContext* ctx, ggml_tensor* a, ggml_tensor* b, int mode) {
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor* t  = mode == 0 ? ggml_ext_cont(ctx, a) : ggml_cont(c, swap_axis0(c, a, mode));
    ggml_tensor* m  = ggml_reshape_2d(c, t, t->ne[0], ggml_nelements(t) / t->ne[0]);
    ggml_tensor* p  = ggml_cont(c, ggml_transpose(c, ggml_mul_mat(c, m, b))); // [b1, rest]
    p               = ggml_reshape_4d(c, p, b->ne[1], t->ne[1], t->ne[2], t->ne[3]);
    // For modes 1 to 3 this is a permuted view, so a caller that needs contiguous data must copy
    // it, as ggml_ext_merge_lora does.
    return mode == 0 ? p : swap_axis0(c, p, mode);
}

ggml_tensor* ggml_ext_kronecker(GGMLRunnerContext* ctx, ggml_tensor* a, ggml_tensor* b) {
    ggml_context* c = ctx->ggml_ctx;
    // The upscaling below works on F32 data, so other types are converted first.
    if (a->type != GGML_TYPE_F32) {
        a = ggml_cast(c, a, GGML_TYPE_F32);
    }
    // Nearest scaling repeats each element of a over a block the size of b, and ggml_mul then
    // tiles b across the blocks. On one axis, a = [1, 2] and b = [10, 20, 30] give [1, 1, 1, 2, 2,
    // 2] and then [10, 20, 30, 20, 40, 60].
    ggml_tensor* blocks = ggml_interpolate(c, ggml_ext_cont(ctx, a), a->ne[0] * b->ne[0], a->ne[1] * b->ne[1],
                                           a->ne[2] * b->ne[2], a->ne[3] * b->ne[3], GGML_SCALE_MODE_NEAREST);
    return ggml_mul(c, blocks, b);
}

int64_t lokr_group_size(int64_t n, int64_t bound) {
    if (bound < 1) {
        return 1;
    }
    // Counting down makes the first hit the largest divisor: n = 12 with bound 5 tries 5, then
    // returns 4. A prime n above the bound ends at 1.
    for (int64_t g = std::min(n, bound); g > 1; --g) {
        if (n % g == 0) {
            return g;
        }
    }
    return 1;
}

bool lokr_forward_supported(int64_t n, ggml_tensor* w1, ggml_tensor* w1a, ggml_tensor* w1b, ggml_tensor* w2,
                            ggml_tensor* w2a, ggml_tensor* w2b, bool is_conv) {
    if ((w1 == nullptr && (w1a == nullptr || w1b == nullptr)) || (w2 == nullptr && (w2a == nullptr || w2b == nullptr))) {
        return false;
    }
    // w2 and w2b are left out here because for a convolution they may be four-dimensional kernels;
    // the linear branch checks them itself.
    if (!is_matrix(w1) || !is_matrix(w1a) || !is_matrix(w1b) || !is_matrix(w2a)) {
        return false;
    }
    if (w1 == nullptr && w1b->ne[1] != w1a->ne[0]) {
        return false;
    }
    const int64_t uq = w1 != nullptr ? w1->ne[0] : w1b->ne[0];
    if (uq <= 0 || n % uq != 0) {
        return false;
    }
    const int64_t vq = n / uq;
    if (!is_conv) {
        if (!is_matrix(w2) || !is_matrix(w2b)) {
            return false;
        }
        return w2 != nullptr ? w2->ne[0] == vq : (w2b->ne[0] == vq && w2b->ne[1] == w2a->ne[0]);
    }
    if (w2 != nullptr) {
        return w2->ne[2] == vq;
    }
    // The last extent is the number of channels the w2b kernel puts out, which must equal the rank
    // that w2a takes in.
    int64_t ne[4];
    return lokr_w2b_kernel_extents(w2b, vq, ne) && ne[2] == vq && ne[3] == w2a->ne[0];
}

// Uses the Kronecker identity: feature index i = u * vq + v splits x into a [vq, uq] grid, W2 acts
// on the v axis and W1 on the u axis. With n = 320 and uq = 4, W2 sees 80 features in each of 4
// groups.
ggml_tensor* ggml_ext_lokr_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* w1a,
                                   ggml_tensor* w1b, ggml_tensor* w2, ggml_tensor* w2a, ggml_tensor* w2b, bool is_conv,
                                   WeightAdapter::ForwardParams::conv2d_params_t conv2d, float scale) {
    ggml_context* c    = ctx->ggml_ctx;
    const int64_t uq   = w1 != nullptr ? w1->ne[0] : w1b->ne[0];
    const int64_t out1 = w1 != nullptr ? w1->ne[1] : w1a->ne[1];
    x                  = ggml_ext_cont(ctx, x);

    if (!is_conv) {
        const int64_t n  = x->ne[0];
        const int64_t vq = n / uq;
        const int64_t vp = w2 != nullptr ? w2->ne[1] : w2a->ne[1];
        const int64_t T  = x->ne[1] * x->ne[2] * x->ne[3];
        // By default all T positions go into one matrix. On Vulkan they are split so that a matrix
        // has at most 65535 rows whenever the divisor search allows it: T = 8192 with uq = 16 has
        // bound 4095, so g1 = 2048 and the shape is [vq, 32768, 4]. Only the grouping changes, not
        // the values.
        int64_t g1 = T, g2 = T;
        if (T > 1 && vx_backend_is(ctx->backend, "Vulkan")) {
            g1 = lokr_group_size(T, 65535 / uq);
            g2 = lokr_group_size(T, 65535 / vp);
        }
        ggml_tensor* h = ggml_reshape_3d(c, x, vq, g1 * uq, T / g1);
        h              = apply_factor(c, h, w2, w2a, w2b);                       // [vp, g1 * uq, T / g1]
        h              = ggml_reshape_3d(c, h, vp, uq, T);
        h              = ggml_cont(c, ggml_permute(c, h, 1, 0, 2, 3));            // [uq, vp, T]
        h              = ggml_reshape_3d(c, h, uq, g2 * vp, T / g2);
        h              = apply_factor(c, h, w1, w1a, w1b);                        // [out1, g2 * vp, T / g2]
        h              = ggml_reshape_3d(c, h, out1, vp, T);
        // Puts vp back on the fastest axis, so that flattening yields W1's index outer and W2's
        // inner, the order of kron(W1, W2).
        h              = ggml_cont(c, ggml_permute(c, h, 1, 0, 2, 3));            // [vp, out1, T]
        h              = ggml_reshape_4d(c, h, out1 * vp, x->ne[1], x->ne[2], x->ne[3]);
        return ggml_scale(c, h, scale);
    }

    const int64_t n  = x->ne[2];
    const int64_t N  = x->ne[3];
    const int64_t vq = n / uq;
    // Batch entries are convolved independently, so folding the uq groups into the batch axis
    // applies the same W2 kernel to each group.
    ggml_tensor* h   = ggml_reshape_4d(c, x, x->ne[0], x->ne[1], vq, uq * N);
    if (w2 != nullptr) {
        h = ggml_ext_conv_2d(ctx, h, op_to_f16(c, w2), nullptr, conv2d.s0, conv2d.s1, conv2d.p0, conv2d.p1, conv2d.d0,
                             conv2d.d1, conv2d.direct, conv2d.circular_x, conv2d.circular_y, conv2d.scale);
    } else {
        int64_t ne[4];
        // The result is not tested because lokr_forward_supported has already accepted the same
        // w2b and vq.
        lokr_w2b_kernel_extents(w2b, vq, ne);
        ggml_tensor* kb = ggml_reshape_4d(c, ggml_ext_cont(ctx, op_to_f16(c, w2b)), ne[0], ne[1], ne[2], ne[3]);
        // w2a becomes a 1x1 kernel that only mixes rank channels into vp outputs; stride, padding
        // and dilation belong to the w2b pass, so this one uses 1, 0 and 1.
        ggml_tensor* ka = ggml_reshape_4d(c, ggml_ext_cont(ctx, op_to_f16(c, w2a)), 1, 1, w2a->ne[0], w2a->ne[1]);
        h = ggml_ext_conv_2d(ctx, h, kb, nullptr, conv2d.s0, conv2d.s1, conv2d.p0, conv2d.p1, conv2d.d0, conv2d.d1,
                             conv2d.direct, conv2d.circular_x, conv2d.circular_y, conv2d.scale);
        h = ggml_ext_conv_2d(ctx, h, ka, nullptr, 1, 1, 0, 0, 1, 1, conv2d.direct, conv2d.circular_x,
                             conv2d.circular_y, conv2d.scale);
    }
    // h [W', H', vp, uq * N]
    const int64_t W = h->ne[0], H = h->ne[1], vp = h->ne[2];
    // The spatial size is taken from h since stride and padding may have changed it. Space and vp
    // collapse into one axis so that uq can move to the front for W1.
    h = ggml_reshape_3d(c, ggml_ext_cont(ctx, h), W * H * vp, uq, N);
    h = ggml_cont(c, ggml_permute(c, h, 1, 0, 2, 3));     // [uq, W' H' vp, N]
    h = apply_factor(c, h, w1, w1a, w1b);                 // [out1, W' H' vp, N]
    h = ggml_cont(c, ggml_permute(c, h, 1, 0, 2, 3));     // [W' H' vp, out1, N]
    h = ggml_reshape_4d(c, h, W, H, out1 * vp, N);
    return ggml_scale(c, h, scale);
}
