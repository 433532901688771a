// Patch packing of latent images and videos.

#include "model/common/dit.h"

namespace DiT {

namespace {

// Exchanges dimensions 1 and 2 (a view).
ggml_tensor* swap_12(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_permute(ctx->ggml_ctx, x, 0, 2, 1, 3);
}

} // namespace

ggml_tensor* patchify(GGMLRunnerContext* ctx, ggml_tensor* x, int pw, int ph, bool channel_major) {
    ggml_context* c = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    const int64_t h = H / ph, w = W / pw;
    GGML_ASSERT(h * ph == H && w * pw == W);

    x = ggml_reshape_4d(c, x, pw, w, ph, h * C * N);
    x = ggml_cont(c, swap_12(ctx, x));                 // (pw, ph, w, h·C·N)
    x = ggml_reshape_4d(c, x, pw * ph, w * h, C, N);   // (P, L, C, N)
    if (channel_major) {
        x = swap_12(ctx, x);                           // (P, C, L, N)
    } else {
        x = ggml_ext_torch_permute(ctx, x, 2, 0, 1, 3); // (C, P, L, N)
    }
    x = ggml_cont(c, x);
    return ggml_reshape_3d(c, x, C * ph * pw, w * h, N);
}

ggml_tensor* unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t h, int64_t w, int ph, int pw,
                        bool channel_major) {
    ggml_context* c = ctx->ggml_ctx;
    const int64_t N = x->ne[2];
    const int64_t C = x->ne[0] / ph / pw;
    GGML_ASSERT(C * ph * pw == x->ne[0]);

    if (channel_major) {
        x = ggml_reshape_4d(c, x, ph * pw, C, h * w, N);
        x = swap_12(ctx, x);
    } else {
        x = ggml_reshape_4d(c, x, C, ph * pw, h * w, N);
        x = ggml_permute(c, x, 2, 0, 1, 3); // source dimension 0 to position 2
    }
    x = ggml_cont(c, x);                    // (P, L, C, N)
    x = ggml_reshape_4d(c, x, pw, ph, w, h * C * N);
    x = ggml_cont(c, swap_12(ctx, x));      // (pw, w, ph, h·C·N)
    return ggml_reshape_4d(c, x, w * pw, h * ph, C, N);
}

ggml_tensor* patchify_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int pt, int ph, int pw, int64_t N,
                         bool channel_major) {
    ggml_context* c = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    const int64_t C = x->ne[3] / N;
    GGML_ASSERT(C * N == x->ne[3]);
    const int64_t t_len = T / pt, h_len = H / ph, w_len = W / pw;
    GGML_ASSERT(t_len * pt == T && h_len * ph == H && w_len * pw == W);

    // Copies only where a swap moved data: with pt or ph of 1 the swaps are free.
    x = ggml_reshape_4d(c, x, W, H, pt, t_len * C * N);
    x = ggml_ext_cont(ctx, swap_12(ctx, x));                   // (W, pt, H, t_len·C·N)
    x = ggml_reshape_4d(c, x, W, pt, ph, h_len * t_len * C * N);
    x = ggml_ext_cont(ctx, swap_12(ctx, x));                   // (W, ph, pt, h_len·t_len·C·N)
    x = ggml_reshape_4d(c, x, pw, w_len, ph * pt, h_len * t_len * C * N);
    x = ggml_ext_cont(ctx, swap_12(ctx, x));                   // (pw, ph·pt, w_len, h_len·t_len·C·N)
    const int64_t P = pt * ph * pw, L = w_len * h_len * t_len;
    x = ggml_reshape_4d(c, x, P, L, C, N);
    if (channel_major) {
        x = swap_12(ctx, x);                                   // (P, C, L, N)
    } else {
        x = ggml_ext_torch_permute(ctx, x, 2, 0, 1, 3);        // (C, P, L, N)
    }
    x = ggml_ext_cont(ctx, x);
    return ggml_reshape_4d(c, x, C * P, L, N, 1);
}

ggml_tensor* unpatchify_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len, int64_t w_len,
                           int pt, int ph, int pw, bool channel_major) {
    ggml_context* c = ctx->ggml_ctx;
    const int64_t C = x->ne[0] / pt / ph / pw;
    GGML_ASSERT(C * pt * ph * pw == x->ne[0]);
    const int64_t N = x->ne[2];
    const int64_t P = pt * ph * pw, L = t_len * h_len * w_len;

    if (channel_major) {
        x = ggml_reshape_4d(c, x, P, C, L, N);
        x = swap_12(ctx, x);
    } else {
        x = ggml_reshape_4d(c, x, C, P, L, N);
        x = ggml_ext_torch_permute(ctx, x, 1, 2, 0, 3);
    }
    x = ggml_ext_cont(ctx, x);                                  // (P, L, C, N)
    x = ggml_reshape_4d(c, x, pw, pt * ph, w_len, h_len * t_len * C * N);
    x = ggml_ext_cont(ctx, swap_12(ctx, x));                    // (pw, w_len, pt·ph, …)
    x = ggml_reshape_4d(c, x, w_len * pw, ph, pt, h_len * t_len * C * N);
    x = ggml_ext_cont(ctx, swap_12(ctx, x));                    // (W, pt, ph, h_len·t_len·C·N)
    x = ggml_reshape_4d(c, x, w_len * pw, pt, h_len * ph, t_len * C * N);
    x = ggml_ext_cont(ctx, swap_12(ctx, x));                    // (W, H, pt, t_len·C·N)
    return ggml_reshape_4d(c, x, w_len * pw, h_len * ph, t_len * pt, C * N);
}

} // namespace DiT
