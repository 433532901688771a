// The Anima attention.

#include "model/diffusion/anima/anima_attention.h"

#include <memory>

#include "model/common/block.h"

namespace Anima {

// Builds the projections and per-head norms that forward looks up again by name, so the keys here
// and there must agree; out_proj_name is stored for that reason. The heads work at num_heads ·
// head_dim, for example 16 · 128 = 2048, which need not equal query_dim because the output
// projection maps back to it. Keys and values are read at context_dim, so an instance used without
// a context needs context_dim equal to query_dim.
AnimaAttention::AnimaAttention(int64_t query_dim, int64_t context_dim, int64_t num_heads, int64_t head_dim,
                               const std::string& out_proj_name)
    : num_heads(num_heads), head_dim(head_dim), out_proj_name(out_proj_name) {
    const int64_t inner    = num_heads * head_dim;
    blocks["q_proj"]       = std::make_shared<Linear>(query_dim, inner, false);
    blocks["k_proj"]       = std::make_shared<Linear>(context_dim, inner, false);
    blocks["v_proj"]       = std::make_shared<Linear>(context_dim, inner, false);
    blocks["q_norm"]       = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    blocks["k_norm"]       = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    blocks[out_proj_name]  = std::make_shared<Linear>(inner, query_dim, false);
}

ggml_tensor* AnimaAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* q_pe,
                                     ggml_tensor* k_pe) {
    ggml_context* g = ctx->ggml_ctx;
    auto unary      = [&](const char* name, ggml_tensor* t) {
        return std::static_pointer_cast<UnaryBlock>(blocks.at(name))->forward(ctx, t);
    };
    ggml_tensor* source = context != nullptr ? context : x;
    const int64_t Lq = x->ne[1], Lk = source->ne[1], B = x->ne[2];

    ggml_tensor* q = ggml_reshape_4d(g, unary("q_proj", x), head_dim, num_heads, Lq, B);      // [d, h, Lq, B]
    ggml_tensor* k = ggml_reshape_4d(g, unary("k_proj", source), head_dim, num_heads, Lk, B); // [d, h, Lk, B]
    ggml_tensor* v = unary("v_proj", source);                                                 // [h·d, Lk, B]
    // The norms are built for head_dim, so they must run after the reshape has put one head's
    // values in the first dimension.
    q              = unary("q_norm", q);
    k              = unary("k_norm", k);

    ggml_tensor* out = nullptr;
    if (q_pe != nullptr || k_pe != nullptr) {
        // A lone table serves both sides, so its L must then fit both Lq and Lk.
        ggml_tensor* q_table = q_pe != nullptr ? q_pe : k_pe;
        ggml_tensor* k_table = k_pe != nullptr ? k_pe : q_pe;
        q = ggml_ext_rope_apply(ctx, q, q_table, false); // [d, Lq, h·B]
        k = ggml_ext_rope_apply(ctx, k, k_table, false); // [d, Lk, h·B]
        v = ggml_reshape_4d(g, v, head_dim, num_heads, Lk, B); // [d, h, Lk, B]
        out = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
    } else {
        // The heads were split only for the norms; here they are merged again to match v, which
        // was never split on this path.
        q   = ggml_reshape_3d(g, q, head_dim * num_heads, Lq, B); // [h·d, Lq, B]
        k   = ggml_reshape_3d(g, k, head_dim * num_heads, Lk, B); // [h·d, Lk, B]
        out = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled, 1.0f);
    }
    // [h·d, Lq, B]
    return std::static_pointer_cast<UnaryBlock>(blocks.at(out_proj_name))->forward(ctx, out);
}

} // namespace Anima
