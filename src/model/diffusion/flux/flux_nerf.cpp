// The pixel head of the Radiance Chroma model.

#include "model/diffusion/flux/flux_nerf.h"

#include <memory>
#include <string>

namespace Flux {

namespace {

// w [a, b, B] -> its per-patch transpose [b, a, B], every column of b values of unit length.
ggml_tensor* transposed_unit_columns(GGMLRunnerContext* ctx, ggml_tensor* w) {
    ggml_tensor* t = ggml_cont(ctx->ggml_ctx, ggml_transpose(ctx->ggml_ctx, w));
    return ggml_l2_norm(ctx->ggml_ctx, t, 1e-12f);
}

} // namespace

NerfEmbedder::NerfEmbedder(int64_t in_channels, int64_t hidden_size, int64_t max_freqs) {
    blocks["embedder.0"] = std::make_shared<Linear>(in_channels + max_freqs * max_freqs, hidden_size, true);
}

ggml_tensor* NerfEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* dct) {
    ggml_tensor* table = ggml_repeat_4d(ctx->ggml_ctx, dct, dct->ne[0], dct->ne[1], x->ne[2], x->ne[3]); // [F, P, B]
    return unary(*this, ctx, "embedder.0", ggml_concat(ctx->ggml_ctx, x, table, 0)); // [C + F, P, B] -> [D, P, B]
}

NerfGLUBlock::NerfGLUBlock(int64_t transformer_width, int64_t hidden_size, int64_t mlp_ratio) : mlp_ratio(mlp_ratio) {
    blocks["param_generator"] =
        std::make_shared<Linear>(transformer_width, 3 * hidden_size * hidden_size * mlp_ratio, true);
    blocks["norm"] = std::make_shared<RMSNorm>(hidden_size, 1e-6f);
}

ggml_tensor* NerfGLUBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* s) {
    ggml_context* g     = ctx->ggml_ctx;
    const int64_t d     = x->ne[0];
    const int64_t inner = d * mlp_ratio;
    const int64_t b     = s->ne[1];
    ggml_tensor*  gen   = unary(*this, ctx, "param_generator", s); // [3·D·D·r, B]
    auto          parts = ggml_ext_chunk(ctx, gen, 3, 0, true);    // 3 x [D·D·r, B]
    ggml_tensor*  w1    = transposed_unit_columns(ctx, ggml_reshape_3d(g, parts[0], inner, d, b)); // [D, D·r, B]
    ggml_tensor*  w2    = transposed_unit_columns(ctx, ggml_reshape_3d(g, parts[1], inner, d, b)); // [D, D·r, B]
    ggml_tensor*  w3    = transposed_unit_columns(ctx, ggml_reshape_3d(g, parts[2], d, inner, b)); // [D·r, D, B]

    ggml_tensor* xn = unary(*this, ctx, "norm", x);      // [D, P, B]
    ggml_tensor* a  = ggml_mul_mat(g, w1, xn);           // [D·r, P, B]
    ggml_tensor* c  = ggml_mul_mat(g, w2, xn);           // [D·r, P, B]
    ggml_tensor* h  = ggml_swiglu_split(g, a, c);        // [D·r, P, B]
    return ggml_add_inplace(g, ggml_mul_mat(g, w3, h), x); // [D, P, B]
}

NerfFinalLayerConv::NerfFinalLayerConv(int64_t hidden_size, int64_t out_channels) {
    blocks["norm"] = std::make_shared<RMSNorm>(hidden_size, 1e-6f);
    blocks["conv"] = std::make_shared<Conv2d>(hidden_size, out_channels, std::pair<int, int>{3, 3},
                                              std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1},
                                              std::pair<int, int>{1, 1}, true);
}

ggml_tensor* NerfFinalLayerConv::forward(GGMLRunnerContext* ctx, ggml_tensor* image) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  x = ggml_cont(g, ggml_permute(g, image, 1, 2, 0, 3)); // [D, W, H, N]
    x               = unary(*this, ctx, "norm", x);
    x               = ggml_cont(g, ggml_permute(g, x, 2, 0, 1, 3)); // [W, H, D, N]
    return unary(*this, ctx, "conv", x);                            // [W, H, out, N]
}

} // namespace Flux
