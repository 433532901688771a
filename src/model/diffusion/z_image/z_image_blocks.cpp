// The Z-Image joint-transformer blocks.

#include "model/diffusion/z_image/z_image_blocks.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ZImage {

namespace {

// The cast is unchecked, so the name must belong to a Linear; an unknown name throws
// std::out_of_range from at(). The pointer shares the child itself, so a setting changed through
// it stays in place for later graphs.
std::shared_ptr<Linear> linear_child(GGMLBlock& block, const std::string& name) {
    return std::static_pointer_cast<Linear>(block.blocks.at(name));
}

} // namespace

// Shapes a modulation tensor so that it broadcasts over the tokens. One vector per item, [D, N],
// becomes [D, 1, N] and applies to all L tokens of its item; a tensor whose second extent already
// equals the token count is taken as per-token and passes through. For 2 items of 4000 tokens, [D,
// 2] turns into [D, 1, 2].
ggml_tensor* per_item(GGMLRunnerContext* ctx, ggml_tensor* s, const ggml_tensor* tokens) {
    if (s->ne[1] != tokens->ne[1]) {
        s = ggml_reshape_3d(ctx->ggml_ctx, s, s->ne[0], 1, s->ne[1]); // [D, 1, N]
    }
    return s;
}

// Appends copies of one learned row until the token count is a multiple of 32: 77 tokens leave a
// remainder of 13 and get 19 more, for 96. A count that already fits returns the input tensor
// itself with no new node. The filler must hold exactly D values, or the reshape fails.
ggml_tensor* pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* tokens, ggml_tensor* filler) {
    const int64_t missing = (kTokenAlign - tokens->ne[1] % kTokenAlign) % kTokenAlign;
    if (missing == 0) {
        return tokens;
    }
    ggml_tensor* fill = ggml_repeat_4d(ctx->ggml_ctx, ggml_reshape_3d(ctx->ggml_ctx, filler, filler->ne[0], 1, 1),
                                       tokens->ne[0], missing, tokens->ne[2], 1); // [D, missing, N]
    return ggml_concat(ctx->ggml_ctx, tokens, fill, 1);                          // [D, L + missing, N]
}

// ---- attention ---------------------------------------------------------------------------

JointAttention::JointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, bool qk_norm,
                               bool norm_affine, bool split_projections, float qk_norm_eps,
                               std::string q_norm_name, std::string k_norm_name)
    : head_dim(head_dim),
      num_heads(num_heads),
      num_kv_heads(num_kv_heads),
      qk_norm(qk_norm),
      split_projections(split_projections),
      q_norm_name(std::move(q_norm_name)),
      k_norm_name(std::move(k_norm_name)) {
    // Both layouts yield the same heads; the split one uses three projections and the joint one a
    // single matrix. With 8 heads of 16 over 2 key/value heads, the joint matrix has 16 * (8 + 4)
    // = 192 outputs. forward branches on the same flag, so the child names here and there must
    // change together.
    if (split_projections) {
        blocks["to_q"]     = std::make_shared<Linear>(dim, head_dim * num_heads, false);
        blocks["to_k"]     = std::make_shared<Linear>(dim, head_dim * num_kv_heads, false);
        blocks["to_v"]     = std::make_shared<Linear>(dim, head_dim * num_kv_heads, false);
        blocks["to_out.0"] = std::make_shared<Linear>(head_dim * num_heads, dim, false);
    } else {
        blocks["qkv"] = std::make_shared<Linear>(dim, head_dim * (num_heads + 2 * num_kv_heads), false);
        blocks["out"] = std::make_shared<Linear>(head_dim * num_heads, dim, false);
    }
    if (qk_norm) {
        // The explicit this-> matters: the constructor parameters of the same names were moved
        // from in the initializer list, and the bare names would refer to them. The norms are
        // head_dim wide because forward applies them after the heads are split.
        blocks[this->q_norm_name] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, norm_affine);
        blocks[this->k_norm_name] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, norm_affine);
    }
}

ggml_tensor* JointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1], N = x->ne[2];

    auto out_proj = linear_child(*this, split_projections ? "to_out.0" : "out");
    // The weight's type can be read only once the parameters exist, so this choice is made while
    // building the graph and not in the constructor. It must precede the forward call on out_proj
    // at the end.
    if (ggml_is_quantized(out_proj->params.at("weight")->type)) {
        out_proj->scale = 1.0f / 16.0f;
    }
    out_proj->force_prec_f32_backends = VX_PREC_F32_ROCM;

    ggml_tensor *q, *k, *v;
    if (split_projections) {
        for (const char* name : {"to_q", "to_k", "to_v"}) {
            linear_child(*this, name)->force_prec_f32_backends = VX_PREC_F32_ROCM;
        }
        q = ggml_reshape_4d(g, unary(*this, ctx, "to_q", x), head_dim, num_heads, L, N);    // [Hd, H, L, N]
        k = ggml_reshape_4d(g, unary(*this, ctx, "to_k", x), head_dim, num_kv_heads, L, N); // [Hd, Hkv, L, N]
        v = ggml_reshape_4d(g, unary(*this, ctx, "to_v", x), head_dim, num_kv_heads, L, N); // [Hd, Hkv, L, N]
    } else {
        linear_child(*this, "qkv")->force_prec_f32_backends = VX_PREC_F32_ROCM;
        ggml_tensor* qkv = unary(*this, ctx, "qkv", x);
        qkv = ggml_reshape_4d(g, qkv, head_dim, num_heads + 2 * num_kv_heads, L, N); // [Hd, H + 2·Hkv, L, N]
        // Byte stride of one head. Each token's row holds the query heads, then the key heads,
        // then the value heads, and the three views pick their part by offset without copying.
        // With 8 query and 2 key/value heads of 16 floats, a head takes 64 bytes, so k starts at
        // 512 and v at 640. The views keep the stride nb[2] of the full row, 768 bytes here, and
        // so are not contiguous from token to token.
        const size_t head = qkv->nb[1];
        q = ggml_view_4d(g, qkv, head_dim, num_heads, L, N, qkv->nb[1], qkv->nb[2], qkv->nb[3], 0);
        k = ggml_view_4d(g, qkv, head_dim, num_kv_heads, L, N, qkv->nb[1], qkv->nb[2], qkv->nb[3],
                         head * num_heads);
        v = ggml_view_4d(g, qkv, head_dim, num_kv_heads, L, N, qkv->nb[1], qkv->nb[2], qkv->nb[3],
                         head * (num_heads + num_kv_heads));
    }
    if (qk_norm) {
        // Normalises each head on its own, so it has to run while the first extent is still
        // head_dim.
        q = unary(*this, ctx, q_norm_name, q);
        k = unary(*this, ctx, k_norm_name, k);
    }
    // Only q and k are rotated, since position acts through their dot products. v goes into the
    // attention call still in its [Hd, Hkv, L, N] layout, unlike the other two. pe must hold one
    // entry for each of the L tokens.
    q = ggml_ext_rope_apply(ctx, q, pe, true); // [Hd, L, H·N]
    k = ggml_ext_rope_apply(ctx, k, pe, true); // [Hd, L, Hkv·N]
    ggml_tensor* a =
        ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.0f / 128.0f);
    // [Hd·H, L, N]
    return out_proj->forward(ctx, a); // [dim, L, N]
}

// ---- feed-forward ------------------------------------------------------------------------

int64_t FeedForward::inner_width(int64_t hidden, int64_t multiple_of, float ffn_dim_multiplier) {
    // The multiplier is applied and truncated first, then the width is rounded up. A hidden size
    // of 1000 with multiplier 1.5 and multiple_of 256 gives 1500, then 1536; a multiplier of 0 or
    // less is skipped and gives 1024. multiple_of must be positive, as it is the divisor.
    int64_t h = hidden;
    if (ffn_dim_multiplier > 0.0f) {
        h = static_cast<int64_t>(ffn_dim_multiplier * static_cast<float>(hidden));
    }
    return (h + multiple_of - 1) / multiple_of * multiple_of;
}

FeedForward::FeedForward(int64_t dim, int64_t hidden, int64_t multiple_of, float ffn_dim_multiplier) {
    const int64_t h = inner_width(hidden, multiple_of, ffn_dim_multiplier);
    // w1 and w3 must share the inner width, because forward multiplies their outputs element by
    // element before w2 projects back to dim.
    blocks["w1"]    = std::make_shared<Linear>(dim, h, false);
    blocks["w2"]    = std::make_shared<Linear>(h, dim, false, false, false, 1.0f / 128.0f);
    blocks["w3"]    = std::make_shared<Linear>(dim, h, false);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    linear_child(*this, "w2")->force_prec_f32_backends = VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM;
    ggml_tensor* gate = unary(*this, ctx, "w1", x); // [F, L, N]
    ggml_tensor* up   = unary(*this, ctx, "w3", x); // [F, L, N]
    // The first operand goes through SiLU and the second is multiplied in as it is, so swapping
    // gate and up would change the result.
    return unary(*this, ctx, "w2", ggml_swiglu_split(ctx->ggml_ctx, gate, up)); // [dim, L, N]
}

// ---- joint transformer block -------------------------------------------------------------

JointTransformerBlock::JointTransformerBlock(int32_t, int64_t dim, int64_t head_dim, int64_t num_heads,
                                             int64_t num_kv_heads, int64_t multiple_of, float ffn_dim_multiplier,
                                             float norm_eps, bool qk_norm, bool modulation, bool norm_affine,
                                             bool split_projections, float qk_norm_eps)
    : modulation(modulation) {
    blocks["attention"] = std::make_shared<JointAttention>(dim, head_dim, num_heads, num_kv_heads, qk_norm,
                                                           norm_affine, split_projections, qk_norm_eps);
    // The block's own width is passed as the hidden size too, so the multiplier scales dim
    // directly.
    blocks["feed_forward"] = std::make_shared<FeedForward>(dim, dim, multiple_of, ffn_dim_multiplier);
    for (const char* name : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, norm_eps, norm_affine);
    }
    // Four vectors of width dim come out, a scale and a gate for each of the two branches. The
    // input is at most 256 wide, so a dim of 3840 reads 256 values. The layer exists only in
    // modulated blocks, and forward looks it up under the same flag.
    if (modulation) {
        blocks["adaLN_modulation.0"] = std::make_shared<Linear>(std::min<int64_t>(dim, 256), 4 * dim, true);
    }
}

ggml_tensor* JointTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                            ggml_tensor* mask, ggml_tensor* adaln_input) {
    ggml_context* g         = ctx->ggml_ctx;
    auto          attention = std::static_pointer_cast<JointAttention>(blocks.at("attention"));
    auto          ffn       = std::static_pointer_cast<FeedForward>(blocks.at("feed_forward"));
    if (modulation) {
        GGML_ASSERT(adaln_input != nullptr);
        // The input enters the linear layer directly, whereas FinalLayer applies SiLU to its own
        // first. The chunk order of scale and gate for attention, then scale and gate for the
        // feed-forward part, is fixed by the trained weights.
        ggml_tensor* m = unary(*this, ctx, "adaLN_modulation.0", adaln_input); // [4·D, N] or [4·D, L, N]
        std::vector<ggml_tensor*> chunks = ggml_ext_chunk(ctx, m, 4, 0, true);
        ggml_tensor* scale_msa = per_item(ctx, chunks[0], x); // [D, 1, N] or [D, L, N]
        ggml_tensor* gate_msa  = ggml_tanh(g, per_item(ctx, chunks[1], x));
        ggml_tensor* scale_mlp = per_item(ctx, chunks[2], x);
        ggml_tensor* gate_mlp  = ggml_tanh(g, per_item(ctx, chunks[3], x));

        ggml_tensor* h = ggml_ext_modulate(ctx, unary(*this, ctx, "attention_norm1", x), nullptr, scale_msa);
        h              = attention->forward(ctx, h, pe, mask);
        // The gate is applied after attention_norm2, because that normalisation would divide its
        // overall size out again. tanh keeps it between -1 and 1, and a gate of 0 leaves x
        // unchanged.
        x = ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "attention_norm2", h), gate_msa));
        // Reads the x just updated, so the feed-forward branch sees the result of attention and
        // the two steps cannot be swapped.
        h = ggml_ext_modulate(ctx, unary(*this, ctx, "ffn_norm1", x), nullptr, scale_mlp);
        h = ffn->forward(ctx, h);
        return ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "ffn_norm2", h), gate_mlp)); // [D, L, N]
    }
    // A block without modulation has no layer to read the embedding, so passing one is a caller's
    // mistake and stops here. What follows is the same pair of residual branches without scales or
    // gates.
    GGML_ASSERT(adaln_input == nullptr);
    ggml_tensor* h = attention->forward(ctx, unary(*this, ctx, "attention_norm1", x), pe, mask);
    x              = ggml_add(g, x, unary(*this, ctx, "attention_norm2", h));
    h              = ffn->forward(ctx, unary(*this, ctx, "ffn_norm1", x));
    return ggml_add(g, x, unary(*this, ctx, "ffn_norm2", h)); // [D, L, N]
}

// ---- final layer -------------------------------------------------------------------------

FinalLayer::FinalLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels) {
    blocks["norm_final"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false, false);
    blocks["linear"] =
        std::make_shared<Linear>(hidden_size, patch_size * patch_size * out_channels, true, true);
    // Produces only one scale per channel, with no gate, since this layer has no residual branch.
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(std::min<int64_t>(hidden_size, 256), hidden_size, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_tensor* s = unary(*this, ctx, "adaLN_modulation.1", ggml_silu(ctx->ggml_ctx, c)); // [hidden, N]
    ggml_tensor* y = unary(*this, ctx, "norm_final", x);                                     // [hidden, L, N]
    // The null argument means no shift, only a scale. per_item spreads a single vector per image
    // over its tokens.
    y              = ggml_ext_modulate(ctx, y, nullptr, per_item(ctx, s, y));
    // Each token becomes the values of one output patch: a patch size of 2 with 16 channels gives
    // 2 * 2 * 16 = 64.
    return unary(*this, ctx, "linear", y); // [p²·C_out, L, N]
}

} // namespace ZImage
