// Identity cross-attention of the Flux family.

#include "model/diffusion/flux/flux_pulid.h"

#include <memory>
#include <string>

namespace Flux {

PuLIDPerceiverAttentionCA::PuLIDPerceiverAttentionCA(int64_t dim, int64_t dim_head, int64_t heads, int64_t kv_dim)
    : dim(dim), dim_head(dim_head), heads(heads), kv_dim(kv_dim), inner_dim(dim_head * heads) {
    blocks["norm1"]  = std::make_shared<LayerNorm>(kv_dim, 1e-5f, true, true);
    blocks["norm2"]  = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    blocks["to_q"]   = std::make_shared<Linear>(dim, inner_dim, false);
    blocks["to_kv"]  = std::make_shared<Linear>(kv_dim, inner_dim * 2, false);
    blocks["to_out"] = std::make_shared<Linear>(inner_dim, dim, false);
}

ggml_tensor* PuLIDPerceiverAttentionCA::forward(GGMLRunnerContext* ctx, ggml_tensor* id_tokens,
                                                ggml_tensor* image_tokens) {
    GGML_ASSERT(id_tokens->ne[0] == kv_dim && image_tokens->ne[0] == dim);
    ggml_tensor* e  = unary(*this, ctx, "norm1", id_tokens);    // [kv_dim, T, N]
    ggml_tensor* x  = unary(*this, ctx, "norm2", image_tokens); // [dim, L, N]
    ggml_tensor* q  = unary(*this, ctx, "to_q", x);             // [inner, L, N]
    ggml_tensor* kv = unary(*this, ctx, "to_kv", e);            // [2·inner, T, N]
    auto         k_v = ggml_ext_chunk(ctx, kv, 2, 0, true);     // [inner, T, N] each
    ggml_tensor* a  = ggml_ext_attention_ext(ctx, q, k_v[0], k_v[1], heads, nullptr, false, false, 1.0f);
    // [inner, L, N]
    return unary(*this, ctx, "to_out", a); // [dim, L, N]
}

} // namespace Flux
