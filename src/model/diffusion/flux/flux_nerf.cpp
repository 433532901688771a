// The pixel head of the Radiance Chroma model.

#include "model/diffusion/flux/flux_nerf.h"

#include <cfloat>
#include <memory>
#include <string>

namespace Flux {

namespace {

// Generated weights w [m, k, B] (a view into the generator's output, output
// unit by output unit: m units of k inputs each), every unit's k inputs
// scaled to unit length where they lie (no copy of the weights). The squares
// are the one transient of the weights' size.
ggml_tensor* unit_columns_in_place(GGMLRunnerContext* ctx, ggml_tensor* w) {
    ggml_context* g       = ctx->ggml_ctx;
    ggml_tensor*  squares = ggml_sqr(g, w);                                                          // [m, k, B]
    ggml_tensor*  sums    = ggml_out_prod(g, squares, ggml_ext_ones(ctx, 1, w->ne[1], w->ne[2], 1)); // [m, 1, B]
    return ggml_div_inplace(g, w, ggml_clamp(g, ggml_sqrt(g, sums), 1e-12f, FLT_MAX));
}

// w [m, k, B] (unit by unit as above), x [k, P, B] -> w · x [m, P, B], read
// where both lie.
ggml_tensor* product(GGMLRunnerContext* ctx, ggml_tensor* w, ggml_tensor* x) {
    return ggml_out_prod(ctx->ggml_ctx, w, ggml_transpose(ctx->ggml_ctx, x));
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
    if (ctx->graph != nullptr) {
        // The earlier blocks first: the graph would otherwise make (and hold)
        // every block's weights before the first block runs.
        ggml_build_forward_expand(ctx->graph, x);
    }
    ggml_tensor* gen = unary(*this, ctx, "param_generator", s); // [3·D·D·r, B]
    // Each patch's three matrices, normalised and read in gen's memory.
    const size_t part = ggml_element_size(gen) * d * inner;
    const auto   view = [&](int64_t units, int64_t inputs, int k) {
        ggml_tensor* w = ggml_view_3d(g, gen, units, inputs, b, ggml_element_size(gen) * units, gen->nb[1], k * part);
        return unit_columns_in_place(ctx, w);
    };
    ggml_tensor* w1 = view(inner, d, 0); // [D·r, D, B]
    ggml_tensor* w2 = view(inner, d, 1); // [D·r, D, B]
    ggml_tensor* w3 = view(d, inner, 2); // [D, D·r, B]

    ggml_tensor* xn = unary(*this, ctx, "norm", x); // [D, P, B]
    // silu(W1 · xn) · (W2 · xn) in the first product's memory: two tensors
    // of the inner width at a time, not three.
    ggml_tensor* a = ggml_silu_inplace(g, product(ctx, w1, xn)); // [D·r, P, B]
    ggml_tensor* h = ggml_mul_inplace(g, a, product(ctx, w2, xn)); // [D·r, P, B]
    return ggml_add_inplace(g, product(ctx, w3, h), x);            // [D, P, B]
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
