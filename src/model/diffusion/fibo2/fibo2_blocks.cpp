// The Fibo 2.0 transformer blocks.

#include "model/diffusion/fibo2/fibo2_blocks.h"

#include <memory>
#include <string>
#include <vector>

namespace Fibo2 {

namespace {

// Builds the attention, feed-forward, perceiver and transformer blocks for weights that store
// their projections either separately or fused. The constructors choose the children from the
// config's fused flags, and each forward follows the same flags, so both sides must agree on the
// names. The perceiver lets a set of learned queries read the text and returns them as latent
// tokens. A transformer block runs self-attention over the whole sequence, then text
// cross-attention if it was built with it, then the feed-forward, each added to the running
// tokens. Batches are not handled: token tensors are [dim, tokens].
std::shared_ptr<Linear> linear_child(GGMLBlock& block, const std::string& name) {
    return std::static_pointer_cast<Linear>(block.blocks.at(name));
}

// Heads [hd, heads, L] of the `index`-th dim-wide part of every row of the
// projection y [parts·dim, L].
ggml_tensor* head_view(ggml_context* g, ggml_tensor* y, int64_t head_dim, int64_t heads, int64_t index) {
    // The third stride is a full row of y, so stepping to the next token jumps over the other
    // parts. With heads of 128 and 24 of them, a part is 3072 values wide and index 2 starts at
    // value 6144 of each row. The views share y's memory.
    const int64_t L = y->ne[1];
    return ggml_view_4d(g, y, head_dim, heads, L, 1, head_dim * ggml_element_size(y), y->nb[1], y->nb[1] * L,
                        static_cast<size_t>(index * head_dim * heads) * ggml_element_size(y));
}

} // namespace

// ---- attention ---------------------------------------------------------------------------

Attention::Attention(const Fibo2Config& c, int64_t kv_width, bool self_attention)
    : head_dim(c.head_dim),
      heads(c.heads()),
      fused_qkv(c.fused_qkv && self_attention),
      fused_kv(c.fused_kv && !self_attention) {
    // The fused_qkv member is set only for self-attention and fused_kv only for the other kind, so
    // at most one of them holds. A fused qkv takes all three inputs from dim-wide tokens and
    // leaves kv_width unused.
    if (fused_qkv) {
        blocks["qkv"] = std::make_shared<Linear>(c.dim, 3 * c.dim, false);
    } else {
        blocks["to_q"] = std::make_shared<Linear>(c.dim, c.dim, false);
        if (fused_kv) {
            blocks["to_kv"] = std::make_shared<Linear>(kv_width, 2 * c.dim, false);
        } else {
            blocks["to_k"] = std::make_shared<Linear>(kv_width, c.dim, false);
            blocks["to_v"] = std::make_shared<Linear>(kv_width, c.dim, false);
        }
    }
    blocks["to_out.0"] = std::make_shared<Linear>(c.dim, c.dim, false);
    blocks["norm_q"]   = std::make_shared<RMSNorm>(c.head_dim, 1e-5f, true);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(c.head_dim, 1e-5f, true);
}

ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv, ggml_tensor* table) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1], M = kv->ne[1];
    ggml_tensor *q, *k, *v;
    // In this branch q, k and v all come from x, and kv supplies nothing but its length M, so the
    // caller must pass the same tensor for both.
    if (fused_qkv) {
        ggml_tensor* y = unary(*this, ctx, "qkv", x); // [3·dim, L]
        q              = head_view(g, y, head_dim, heads, 0);
        k              = head_view(g, y, head_dim, heads, 1);
        v              = head_view(g, y, head_dim, heads, 2); // [hd, heads, L, 1] each
    } else {
        q = ggml_reshape_4d(g, unary(*this, ctx, "to_q", x), head_dim, heads, L, 1); // [hd, heads, L, 1]
        if (fused_kv) {
            ggml_tensor* y = unary(*this, ctx, "to_kv", kv); // [2·dim, M]
            k              = head_view(g, y, head_dim, heads, 0);
            v              = head_view(g, y, head_dim, heads, 1); // [hd, heads, M, 1]
        } else {
            k = ggml_reshape_4d(g, unary(*this, ctx, "to_k", kv), head_dim, heads, M, 1);
            v = ggml_reshape_4d(g, unary(*this, ctx, "to_v", kv), head_dim, heads, M, 1);
        }
    }
    // The norms act on axis 0, one head at a time, so they come after the split into heads and
    // before the rotation.
    q = unary(*this, ctx, "norm_q", q);
    k = unary(*this, ctx, "norm_k", k);
    // One table rotates both q and k, so it suits only calls where both cover the same tokens.
    // Cross-attention passes null and gets the same [hd, tokens, heads] layout from a plain
    // permute.
    if (table != nullptr) {
        q = ggml_ext_rope_apply(ctx, q, table, true); // [hd, L, heads]
        k = ggml_ext_rope_apply(ctx, k, table, true); // [hd, M, heads]
    } else {
        q = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3)), head_dim, L, heads); // [hd, L, heads]
        k = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3)), head_dim, M, heads); // [hd, M, heads]
    }
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
    // [dim, L, 1]
    o = ggml_reshape_2d(g, o, o->ne[0], L);
    return unary(*this, ctx, "to_out.0", o); // [dim, L]
}

// ---- feed-forward ------------------------------------------------------------------------

FeedForward::FeedForward(const Fibo2Config& c)
    : ZImage::FeedForward(c.dim, c.ffn_hidden_dim, 1, 0.0f), fused_w13(c.fused_w13) {
    if (fused_w13) {
        // The fused weight replaces these two projections, and w2 remains from the base class.
        // Left in place, they would still count as children with weights of their own.
        blocks.erase("w1");
        blocks.erase("w3");
        blocks["w13"] = std::make_shared<Linear>(c.dim, 2 * c.ffn_hidden_dim, false);
    }
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (!fused_w13) {
        return ZImage::FeedForward::forward(ctx, x);
    }
    // The base class forward is not run on this path, so the precision setting for w2 is made
    // here, before w2 is used.
    linear_child(*this, "w2")->force_prec_f32_backends = VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM;
    ggml_tensor* y = unary(*this, ctx, "w13", x);                   // [2·F, L]
    // ggml_swiglu splits axis 0 in half and multiplies the SiLU of the first F values by the
    // second F, so w2 again receives F values per token.
    return unary(*this, ctx, "w2", ggml_swiglu(ctx->ggml_ctx, y)); // [dim, L]
}

// ---- perceiver ---------------------------------------------------------------------------

PerceiverLayer::PerceiverLayer(const Fibo2Config& c) {
    for (const char* name : {"cross_attn_norm", "self_attn_norm", "ffn_norm"}) {
        blocks[name] = std::make_shared<RMSNorm>(c.dim, 1e-5f, true);
    }
    blocks["cross_attention"] = std::make_shared<Attention>(c, c.text_dim, false);
    // Passing false for self_attention gives this layer a separate to_q even when the config has
    // fused_qkv set; its keys and values then follow fused_kv.
    blocks["self_attention"]  = std::make_shared<Attention>(c, c.dim, false);
    blocks["ffn"]             = std::make_shared<FeedForward>(c);
}

ggml_tensor* PerceiverLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* text) {
    ggml_context* g     = ctx->ggml_ctx;
    auto          cross = std::static_pointer_cast<Attention>(blocks.at("cross_attention"));
    auto          self  = std::static_pointer_cast<Attention>(blocks.at("self_attention"));
    auto          ffn   = std::static_pointer_cast<FeedForward>(blocks.at("ffn"));
    // Each step normalises the queries, not the text, and adds its result to q. The self-attention
    // therefore already sees what the queries have taken from the text.
    q                   = ggml_add(g, q, cross->forward(ctx, unary(*this, ctx, "cross_attn_norm", q), text, nullptr));
    ggml_tensor* n      = unary(*this, ctx, "self_attn_norm", q);
    q                   = ggml_add(g, q, self->forward(ctx, n, n, nullptr));
    return ggml_add(g, q, ffn->forward(ctx, unary(*this, ctx, "ffn_norm", q))); // [dim, n]
}

Perceiver::Perceiver(Fibo2Config config) : config(std::move(config)) {
    // The parameter of the same name has been moved from and hides the member, so the member is
    // reached through this->.
    for (int64_t i = 0; i < this->config.perceiver_layers; i++) {
        blocks["layers." + std::to_string(i)] = std::make_shared<PerceiverLayer>(this->config);
    }
    blocks["norm_out"] = std::make_shared<RMSNorm>(this->config.dim, 1e-5f, true);
}

void Perceiver::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // The tensor has room for the longest output, num_latents queries, whatever a single call
    // uses.
    params["latent_queries"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.dim, config.num_latents);
}

ggml_tensor* Perceiver::forward(GGMLRunnerContext* ctx, ggml_tensor* text, int64_t count) {
    // A shorter output uses the first count queries, so count must not exceed num_latents;
    // used_latents keeps to that limit. A call with count = 320 gets the same starting queries as
    // the first 320 of a longer one.
    ggml_tensor* q = ggml_ext_slice(ctx, params.at("latent_queries"), 1, 0, count, true); // [dim, count]
    for (int64_t i = 0; i < config.perceiver_layers; i++) {
        q = std::static_pointer_cast<PerceiverLayer>(blocks.at("layers." + std::to_string(i)))->forward(ctx, q, text);
    }
    return unary(*this, ctx, "norm_out", q); // [dim, count]
}

// ---- transformer block -------------------------------------------------------------------

TransformerBlock::TransformerBlock(const Fibo2Config& c, bool has_cross_attention)
    : has_cross_attention(has_cross_attention) {
    blocks["attention"]    = std::make_shared<Attention>(c, c.dim, true);
    blocks["feed_forward"] = std::make_shared<FeedForward>(c);
    for (const char* name : {"attention_norm1", "attention_norm2", "ffn_norm1", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(c.dim, 1e-5f, true);
    }
    // The four dim-wide parts are, in order, the attention scale, the attention gate, the
    // feed-forward scale and the feed-forward gate. There are no shifts.
    blocks["adaLN_modulation.0"] = std::make_shared<Linear>(c.adaln_dim(), 4 * c.dim, true);
    if (has_cross_attention) {
        blocks["cross_attention"] = std::make_shared<Attention>(c, c.text_dim, false);
        blocks["cross_attn_norm1"] = std::make_shared<RMSNorm>(c.dim, 1e-5f, true);
        blocks["cross_attn_norm2"] = std::make_shared<RMSNorm>(c.dim, 1e-5f, true);
    }
}

void TransformerBlock::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    if (has_cross_attention) {
        params["cross_attn_gate"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    }
}

ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table,
                                       ggml_tensor* t_image, ggml_tensor* t_other, int64_t lead_count,
                                       int64_t image_count, ggml_tensor* text) {
    ggml_context* g     = ctx->ggml_ctx;
    const int64_t D     = x->ne[0];
    const int64_t total = x->ne[1];
    // Whatever follows the image tokens counts as rest. The assert catches counts that add up to
    // more than the sequence holds.
    const int64_t rest  = total - lead_count - image_count;
    GGML_ASSERT(lead_count >= 0 && image_count >= 0 && rest >= 0);
    // Both timestep embeddings go through the same projection; the streams differ only in their
    // input. Each must hold a single vector, as the reshape to [D, 1] below allows no batch.
    std::vector<ggml_tensor*> m_image = ggml_ext_chunk(ctx, unary(*this, ctx, "adaLN_modulation.0", t_image), 4, 0);
    std::vector<ggml_tensor*> m_other = ggml_ext_chunk(ctx, unary(*this, ctx, "adaLN_modulation.0", t_other), 4, 0);

    // Chunk c per token: the other stream over the lead, the image stream
    // over the image tokens, the other stream over the rest -> [D, total].
    auto rows = [&](int c, bool gate) {
        ggml_tensor* img   = ggml_reshape_2d(g, m_image[c], D, 1);
        ggml_tensor* other = ggml_reshape_2d(g, m_other[c], D, 1);
        if (gate) {
            img   = ggml_tanh(g, img);
            other = ggml_tanh(g, other);
        }
        // If one stream covers the whole sequence, its single column is returned and broadcasting
        // does the rest, which saves the repeats and concats.
        if (lead_count == 0 && rest == 0) {
            return img; // [D, 1], broadcast over the tokens
        }
        if (image_count == 0) {
            return other;
        }
        ggml_tensor* out = nullptr;
        // The pieces must follow the token order. With 2 lead, 3 image and 1 remaining token, the
        // columns are other, other, img, img, img, other; empty pieces are skipped.
        for (auto [piece, count] : {std::pair{other, lead_count}, std::pair{img, image_count},
                                    std::pair{other, rest}}) {
            if (count == 0) {
                continue;
            }
            ggml_tensor* r = ggml_repeat_4d(g, piece, D, count, 1, 1); // [D, count]
            out            = out == nullptr ? r : ggml_concat(g, out, r, 1);
        }
        return out;
    };

    auto attention = std::static_pointer_cast<Attention>(blocks.at("attention"));
    auto ffn       = std::static_pointer_cast<FeedForward>(blocks.at("feed_forward"));
    // The null argument is the shift, so the normalised tokens are only scaled here.
    ggml_tensor* n = ggml_ext_modulate(ctx, unary(*this, ctx, "attention_norm1", x), nullptr, rows(0, false));
    ggml_tensor* a = attention->forward(ctx, n, n, table);
    // The attention output is normalised a second time before its gate. tanh keeps the gate
    // between -1 and 1, so it can also subtract the result.
    x              = ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "attention_norm2", a), rows(1, true)));
    if (has_cross_attention) {
        // Only blocks built with cross-attention need the text; the others ignore the argument.
        GGML_ASSERT(text != nullptr);
        auto cross     = std::static_pointer_cast<Attention>(blocks.at("cross_attention"));
        ggml_tensor* c = cross->forward(ctx, unary(*this, ctx, "cross_attn_norm1", x), text, nullptr);
        // This gate is one learned number for all tokens and does not depend on the timestep. At 0
        // it makes the cross-attention add nothing.
        ggml_tensor* gate = ggml_tanh(g, params.at("cross_attn_gate")); // [1], broadcast
        x = ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "cross_attn_norm2", c), gate));
    }
    n              = ggml_ext_modulate(ctx, unary(*this, ctx, "ffn_norm1", x), nullptr, rows(2, false));
    ggml_tensor* f = ffn->forward(ctx, n);
    return ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "ffn_norm2", f), rows(3, true))); // [D, total]
}

} // namespace Fibo2
