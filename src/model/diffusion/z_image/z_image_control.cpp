// The Z-Image control block.

#include "model/diffusion/z_image/z_image_control.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/z_image/z_image_blocks.h"

namespace ZImage {

// Runs one modulated attention and feed-forward step on the control stream and returns a projected
// hint together with the stream itself. The constructor registers the children under the names
// that forward and forward_attention look up, so names and widths must stay in step between them.
// Within forward, the timestep embedding is turned into scales and gates first, then the attention
// branch updates the stream, and the feed-forward branch works on that updated stream.
ZImageControlTransformerBlock::ZImageControlTransformerBlock(int32_t layer_id, int64_t dim, int64_t head_dim,
                                                             int64_t num_heads, int64_t num_kv_heads,
                                                             int64_t multiple_of, float ffn_dim_multiplier,
                                                             float norm_eps, bool qk_norm, bool has_before_proj,
                                                             bool norm_affine, float qk_norm_eps)
    : layer_id(layer_id),
      has_before_proj(has_before_proj),
      dim(dim),
      head_dim(head_dim),
      num_heads(num_heads),
      num_kv_heads(num_kv_heads),
      qk_norm(qk_norm) {
    blocks["attention"]    = std::make_shared<JointAttention>(dim, head_dim, num_heads, num_kv_heads, qk_norm,
                                                              norm_affine, true, qk_norm_eps, "norm_q", "norm_k");
    blocks["feed_forward"] = std::make_shared<FeedForward>(dim, dim, multiple_of, ffn_dim_multiplier);
    for (const char* name : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, norm_eps, norm_affine);
    }
    // Four vectors of width dim come out of one projection: a scale and a gate for attention, then
    // a scale and a gate for the feed-forward. For dim 3840 that is 256 inputs and 15360 outputs.
    blocks["adaLN_modulation.0"] = std::make_shared<Linear>(std::min<int64_t>(dim, 256), 4 * dim, true);
    if (has_before_proj) {
        blocks["before_proj"] = std::make_shared<Linear>(dim, dim, true);
    }
    blocks["after_proj"] = std::make_shared<Linear>(dim, dim, true);
}

ggml_tensor* ZImageControlTransformerBlock::forward_attention(GGMLRunnerContext* ctx, ggml_tensor* h,
                                                              ggml_tensor* pe) {
    return child<JointAttention>(*this, "attention")->forward(ctx, h, pe, nullptr); // [D, L, N]
}

std::pair<ggml_tensor*, ggml_tensor*> ZImageControlTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* c,
                                                                             ggml_tensor* pe, ggml_tensor* skip,
                                                                             ggml_tensor* t_emb) {
    ggml_context* g = ctx->ggml_ctx;
    // Both conditions are needed: a later block ignores skip even if it owns "before_proj", and so
    // may be given null.
    if (layer_id == 0 && has_before_proj) {
        GGML_ASSERT(skip != nullptr);
        c = ggml_add(g, unary(*this, ctx, "before_proj", c), skip); // [D, L, N]
    }
    ggml_tensor* m = unary(*this, ctx, "adaLN_modulation.0", t_emb); // [4·D, N]
    // The split is along the channel dimension, and the order of the chunks is part of the weight
    // layout; swapping two would apply a scale as a gate.
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(ctx, m, 4, 0, true);
    ggml_tensor* scale_msa = per_item(ctx, chunks[0], c); // [D, 1, N]
    // Tanh keeps each gate between -1 and 1; a gate of 0 leaves the stream as it was.
    ggml_tensor* gate_msa  = ggml_tanh(g, per_item(ctx, chunks[1], c));
    ggml_tensor* scale_mlp = per_item(ctx, chunks[2], c);
    ggml_tensor* gate_mlp  = ggml_tanh(g, per_item(ctx, chunks[3], c));

    // Only a scale is applied, with null in place of a shift. The result goes into h, so c stays
    // unnormalised for the residual sum.
    ggml_tensor* h = ggml_ext_modulate(ctx, unary(*this, ctx, "attention_norm1", c), nullptr, scale_msa);
    h              = forward_attention(ctx, h, pe);
    c              = ggml_add(g, c, ggml_mul(g, unary(*this, ctx, "attention_norm2", h), gate_msa));
    h              = ggml_ext_modulate(ctx, unary(*this, ctx, "ffn_norm1", c), nullptr, scale_mlp);
    h              = child<FeedForward>(*this, "feed_forward")->forward(ctx, h);
    c              = ggml_add(g, c, ggml_mul(g, unary(*this, ctx, "ffn_norm2", h), gate_mlp)); // [D, L, N]
    // The hint comes first in the pair. The second value is the stream before "after_proj", so the
    // projection never feeds back into the stream.
    return {unary(*this, ctx, "after_proj", c), c};
}

} // namespace ZImage
