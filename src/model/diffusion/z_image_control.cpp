// The Z-Image control block.

#include "model/diffusion/z_image_control.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/z_image_blocks.h"

namespace ZImage {

namespace {

// Runs one block of the control stream: attention, then feed-forward, each scaled and gated by
// values projected from the timestep embedding and added back onto the stream. forward returns two
// tensors, a projected hint for another stream and the updated control stream for the next block.
// The constructor registers the layers under the names that the helpers here later fetch, with an
// unchecked cast, so the requested type must match the one built.
template <typename T>
std::shared_ptr<T> child(GGMLBlock& block, const std::string& name) {
    return std::static_pointer_cast<T>(block.blocks.at(name));
}

ggml_tensor* unary(GGMLBlock& block, GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    return child<UnaryBlock>(block, name)->forward(ctx, x);
}

// A modulation chunk [D, N] meets tokens [D, L, N] as [D, 1, N].
ggml_tensor* per_item(GGMLRunnerContext* ctx, ggml_tensor* s, const ggml_tensor* tokens) {
    if (s->ne[1] != tokens->ne[1]) {
        // A token dimension of 1 lets ggml broadcast one item's values over its L tokens, while
        // the batch moves to dimension 2 so that items keep their own values.
        s = ggml_reshape_3d(ctx->ggml_ctx, s, s->ne[0], 1, s->ne[1]); // [D, 1, N]
    }
    return s;
}

} // namespace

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
    // A plain container that only holds the attention layers, which nests their names under
    // "attention."; the computation itself is in forward_attention.
    auto attention                 = std::make_shared<GGMLBlock>();
    attention->blocks["to_q"]      = std::make_shared<Linear>(dim, head_dim * num_heads, false);
    // Keys and values may have fewer heads than queries. With head_dim 128, 30 query heads and 10
    // key/value heads, to_q gives 3840 values per token and to_k 1280.
    attention->blocks["to_k"]      = std::make_shared<Linear>(dim, head_dim * num_kv_heads, false);
    attention->blocks["to_v"]      = std::make_shared<Linear>(dim, head_dim * num_kv_heads, false);
    attention->blocks["to_out.0"]  = std::make_shared<Linear>(head_dim * num_heads, dim, false);
    // The norms are as wide as one head because they are applied after the split into heads.
    if (qk_norm) {
        attention->blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, norm_affine);
        attention->blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, norm_affine);
    }
    blocks["attention"]    = attention;
    blocks["feed_forward"] = std::make_shared<FeedForward>(dim, dim, multiple_of, ffn_dim_multiplier);
    for (const char* name : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, norm_eps, norm_affine);
    }
    // The input width must equal that of the timestep embedding. The 4 · dim outputs are split in
    // forward into a scale and a gate for attention and the same pair for the feed-forward.
    blocks["adaLN_modulation.0"] = std::make_shared<Linear>(std::min<int64_t>(dim, 256), 4 * dim, true);
    if (has_before_proj) {
        blocks["before_proj"] = std::make_shared<Linear>(dim, dim, true);
    }
    blocks["after_proj"] = std::make_shared<Linear>(dim, dim, true);
}

ggml_tensor* ZImageControlTransformerBlock::forward_attention(GGMLRunnerContext* ctx, ggml_tensor* h,
                                                              ggml_tensor* pe) {
    ggml_context* g         = ctx->ggml_ctx;
    GGMLBlock&    attention = *blocks.at("attention");
    const int64_t L = h->ne[1], N = h->ne[2];

    auto out_proj = child<Linear>(attention, "to_out.0");
    // Reads the weight's type, so the parameters must have been initialised before the graph is
    // built; at throws otherwise. Weights that are not quantized keep the layer's scale as it was.
    if (ggml_is_quantized(out_proj->params.at("weight")->type)) {
        out_proj->scale = 1.0f / 16.0f;
    }
    // Set before the layers are called below, since a layer can only heed the setting while its
    // own nodes are being added.
    for (const char* name : {"to_q", "to_k", "to_v", "to_out.0"}) {
        child<Linear>(attention, name)->force_prec_f32_backends = VX_PREC_F32_ROCM;
    }
    ggml_tensor* q = ggml_reshape_4d(g, unary(attention, ctx, "to_q", h), head_dim, num_heads, L, N);    // [Hd, H, L, N]
    ggml_tensor* k = ggml_reshape_4d(g, unary(attention, ctx, "to_k", h), head_dim, num_kv_heads, L, N); // [Hd, Hkv, L, N]
    ggml_tensor* v = ggml_reshape_4d(g, unary(attention, ctx, "to_v", h), head_dim, num_kv_heads, L, N); // [Hd, Hkv, L, N]
    if (qk_norm) {
        q = unary(attention, ctx, "norm_q", q);
        k = unary(attention, ctx, "norm_k", k);
    }
    // Positions are rotated into queries and keys alone, because they act through the match
    // between the two; the values stay as they are.
    q = ggml_ext_rope_apply(ctx, q, pe, true); // [Hd, L, H·N]
    k = ggml_ext_rope_apply(ctx, k, pe, true); // [Hd, L, Hkv·N]
    ggml_tensor* a =
        ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, true, ctx->flash_attn_enabled, 1.0f / 128.0f);
    // [Hd·H, L, N]
    return out_proj->forward(ctx, a); // [D, L, N]
}

// The stream is updated by two residual steps, and the hint is taken from it after both.
std::pair<ggml_tensor*, ggml_tensor*> ZImageControlTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* c,
                                                                             ggml_tensor* pe, ggml_tensor* skip,
                                                                             ggml_tensor* t_emb) {
    ggml_context* g = ctx->ggml_ctx;
    // Just the block with index 0 mixes skip into the stream, and only when it was built with the
    // projection. Later blocks ignore skip, as the stream already carries it.
    if (layer_id == 0 && has_before_proj) {
        GGML_ASSERT(skip != nullptr);
        c = ggml_add(g, unary(*this, ctx, "before_proj", c), skip); // [D, L, N]
    }
    ggml_tensor* m = unary(*this, ctx, "adaLN_modulation.0", t_emb); // [4·D, N]
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(ctx, m, 4, 0, true);
    // The chunk order (attention scale, attention gate, feed-forward scale, feed-forward gate) is
    // fixed by the trained weights, so swapping two would still run but give wrong results.
    ggml_tensor* scale_msa = per_item(ctx, chunks[0], c); // [D, 1, N]
    // tanh keeps the gate between -1 and 1. A gate of 0 leaves the stream unchanged by this step.
    ggml_tensor* gate_msa  = ggml_tanh(g, per_item(ctx, chunks[1], c));
    ggml_tensor* scale_mlp = per_item(ctx, chunks[2], c);
    ggml_tensor* gate_mlp  = ggml_tanh(g, per_item(ctx, chunks[3], c));

    // Null stands in for the shift: this block modulates by scale alone.
    ggml_tensor* h = ggml_ext_modulate(ctx, unary(*this, ctx, "attention_norm1", c), nullptr, scale_msa);
    h              = forward_attention(ctx, h, pe);
    // The attention output is normalised again before the gate, so the gate sets the size of what
    // is added to the stream.
    c              = ggml_add(g, c, ggml_mul(g, unary(*this, ctx, "attention_norm2", h), gate_msa));
    // Starts from the stream that already includes the attention step, so the two steps cannot be
    // swapped or run side by side.
    h              = ggml_ext_modulate(ctx, unary(*this, ctx, "ffn_norm1", c), nullptr, scale_mlp);
    h              = child<FeedForward>(*this, "feed_forward")->forward(ctx, h);
    c              = ggml_add(g, c, ggml_mul(g, unary(*this, ctx, "ffn_norm2", h), gate_mlp)); // [D, L, N]
    // The projection applies to the hint alone; the next block receives the stream unprojected.
    return {unary(*this, ctx, "after_proj", c), c};
}

} // namespace ZImage
