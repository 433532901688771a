#include "model/vae/latent_patch.h"

ggml_tensor* patchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, int64_t /*unused*/) {
    if (p == 1) {
        return x;
    }
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t W   = x->ne[0];
    const int64_t H   = x->ne[1];
    const int64_t C   = x->ne[2];
    const int64_t N   = x->ne[3];
    GGML_ASSERT(W % p == 0 && H % p == 0);
    x = ggml_reshape_4d(g, x, W, p, H / p, C * N);                 // [W, ph, H/p, C*N]
    x = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3));              // [W, H/p, ph, C*N]
    x = ggml_reshape_4d(g, x, p, W / p, H / p, p * C * N);         // [pw, W/p, H/p, ph*C*N]
    x = ggml_cont(g, ggml_permute(g, x, 2, 0, 1, 3));              // [W/p, H/p, pw, ph*C*N]
    return ggml_reshape_4d(g, x, W / p, H / p, p * p * C, N);      // [W/p, H/p, C*p*p, N]
}

ggml_tensor* unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, int64_t groups) {
    if (p == 1) {
        return x;
    }
    ggml_context* g    = ctx->ggml_ctx;
    const int64_t W    = x->ne[0];
    const int64_t H    = x->ne[1];
    const int64_t N    = x->ne[3];
    const int64_t C    = x->ne[2] / groups / p / p * groups;
    GGML_ASSERT(C * p * p == x->ne[2]);
    x = ggml_reshape_4d(g, x, W, H, p, p * C * N);                 // [W, H, pw, ph*C*N]
    x = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3));              // [pw, W, H, ph*C*N]
    x = ggml_reshape_4d(g, x, W * p, H, p, C * N);                 // [W*p, H, ph, C*N]
    x = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3));              // [W*p, ph, H, C*N]
    return ggml_reshape_4d(g, x, W * p, H * p, C, N);              // [W*p, H*p, C, N]
}
