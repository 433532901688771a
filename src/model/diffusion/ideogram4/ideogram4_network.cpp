// The Ideogram 4 transformer network.

#include "model/diffusion/ideogram4/ideogram4_network.h"

#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"

namespace Ideogram4 {

namespace {

// A per-item chunk [D, N] meets tokens [D, L, N] as [D, 1, N].
ggml_tensor* per_item(GGMLRunnerContext* ctx, ggml_tensor* s) {
    // ggml_n_dims ignores trailing dimensions of size 1, so [D, 1, 1] is reshaped as well, with no
    // effect. The middle dimension of 1 lets one vector broadcast over all L tokens; left as [D,
    // N], the item axis would line up with the token axis.
    if (ggml_n_dims(s) < 3 || s->ne[1] != 1) {
        s = ggml_reshape_3d(ctx->ggml_ctx, s, s->ne[0], 1, s->ne[1]); // [D, 1, N]
    }
    return s;
}

} // namespace

// ---- token layouts -----------------------------------------------------------------------

ggml_tensor* latent_to_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t a, int64_t p) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    GGML_ASSERT(N == 1);
    GGML_ASSERT(x->ne[2] == a * p * p);
    // Splits channel k · p² + q into the patch position q (the two middle axes) and the
    // autoencoder channel k (the last axis). Reshaping needs contiguous memory, hence the copy.
    ggml_tensor* t = ggml_reshape_4d(g, ggml_cont(g, x), W * H, p, p, a); // [W·H, p, p, a]
    // Swapping the outer axes makes k the fastest index and the token the slowest. With a = 32 and
    // p = 2, channel 5 is k = 1, q = 1 and lands at token value 1 · 32 + 1 = 33. The permutation
    // is only a view, so it is copied before the next reshape.
    t              = ggml_cont(g, ggml_permute(g, t, 3, 1, 2, 0));       // [a, p, p, W·H]
    return ggml_reshape_3d(g, t, a * p * p, W * H, 1);                    // [a·p², W·H, 1]
}

// W and H must be passed in because the token axis holds only their product.
ggml_tensor* tokens_to_latent(GGMLRunnerContext* ctx, ggml_tensor* tokens, int64_t W, int64_t H, int64_t a,
                              int64_t p) {
    ggml_context* g = ctx->ggml_ctx;
    GGML_ASSERT(tokens->ne[0] == a * p * p && tokens->ne[1] == W * H && tokens->ne[2] == 1);
    ggml_tensor* t = ggml_reshape_4d(g, ggml_cont(g, tokens), a, p, p, W * H); // [a, p, p, W·H]
    // Swapping axes 0 and 3 is its own inverse, so the same permutation undoes latent_to_tokens:
    // token value 33 returns to channel 5.
    t              = ggml_cont(g, ggml_permute(g, t, 3, 1, 2, 0));             // [W·H, p, p, a]
    return ggml_reshape_4d(g, t, W, H, a * p * p, 1);                          // [W, H, a·p², 1]
}

ggml_tensor* regroup_text_layers(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    if (ggml_n_dims(x) <= 2) {
        x = ggml_reshape_3d(g, x, x->ne[0], x->ne[1], 1);
    }
    // The runner refuses such widths earlier with an error line; here a mismatch aborts.
    GGML_ASSERT(x->ne[0] % LLM_HIDDEN_STATE_LAYERS == 0);
    const int64_t D = x->ne[0] / LLM_HIDDEN_STATE_LAYERS, T = x->ne[1], B = x->ne[2];
    ggml_tensor* t  = ggml_reshape_4d(g, ggml_cont(g, x), D, LLM_HIDDEN_STATE_LAYERS, T, B); // [D, 13, T, B]
    // Turns layer-by-layer storage into channel-by-channel storage. With D = 4096, layer 2,
    // channel 5 moves from 2 · 4096 + 5 = 8197 to 13 · 5 + 2 = 67. The norm and projection that
    // follow have weights per position, so this order has to match the one they were trained on.
    t               = ggml_cont(g, ggml_permute(g, t, 1, 0, 2, 3));                            // [13, D, T, B]
    return ggml_reshape_3d(g, t, LLM_HIDDEN_STATE_LAYERS * D, T, B);                           // [13·D, T, B]
}

// ---- timestep embedding ------------------------------------------------------------------

Ideogram4EmbedScalar::Ideogram4EmbedScalar(int64_t dim) : dim(dim) {
    blocks["mlp_in"]  = std::make_shared<Linear>(dim, dim, true);
    blocks["mlp_out"] = std::make_shared<Linear>(dim, dim, true);
}

ggml_tensor* Ideogram4EmbedScalar::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps) {
    // The sine and cosine halves are swapped below by slicing at dim / 2, which needs an even
    // width.
    GGML_ASSERT(dim % 2 == 0);
    const int64_t half = dim / 2;
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx, timesteps, static_cast<int>(dim), 10000, 10.0f); // [cos | sin]
    // The helper puts the cosines first, while "mlp_in" takes the sines first, so the second half
    // is moved to the front. For dim = 4608 the cut is at 2304.
    e = ggml_concat(ctx->ggml_ctx, ggml_ext_slice(ctx, e, 0, half, dim), ggml_ext_slice(ctx, e, 0, 0, half), 0);
    // [sin | cos], [dim, N]
    e = ggml_silu(ctx->ggml_ctx, unary(*this, ctx, "mlp_in", e));
    return unary(*this, ctx, "mlp_out", e); // [dim, N]
}

// ---- attention ---------------------------------------------------------------------------

Ideogram4Attention::Ideogram4Attention(int64_t hidden_size, int64_t num_heads, float eps)
    : hidden_size(hidden_size), num_heads(num_heads) {
    GGML_ASSERT(num_heads > 0);
    GGML_ASSERT(hidden_size % num_heads == 0);
    head_dim          = hidden_size / num_heads;
    blocks["qkv"]     = std::make_shared<Linear>(hidden_size, 3 * hidden_size, false);
    // The norms are head_dim wide, not hidden_size wide: one set of weights is shared by all
    // heads, and each head is normalised on its own.
    blocks["norm_q"]  = std::make_shared<RMSNorm>(head_dim, eps, true);
    blocks["norm_k"]  = std::make_shared<RMSNorm>(head_dim, eps, true);
    blocks["o"]       = std::make_shared<Linear>(hidden_size, hidden_size, false);
}

ggml_tensor* Ideogram4Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                         ggml_tensor* mask) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t L  = x->ne[1], N = x->ne[2];
    ggml_tensor* qkv = unary(*this, ctx, "qkv", x); // [3·hidden, L, N]
    // Cuts q, k or v out of the joint projection without copying. With hidden_size 4608, part 1
    // starts at value 4608 of each token and is read as 18 heads of 256. The token stride stays
    // that of qkv, three times hidden_size, which skips the other two parts. Offsets count in
    // floats, so the projection's output must be F32.
    auto view = [&](int64_t part) {
        return ggml_view_4d(g, qkv, head_dim, num_heads, L, N, head_dim * sizeof(float), qkv->nb[1], qkv->nb[2],
                            static_cast<size_t>(part * hidden_size) * sizeof(float)); // [Hd, H, L, N]
    };
    ggml_tensor* q = unary(*this, ctx, "norm_q", view(0));
    ggml_tensor* k = unary(*this, ctx, "norm_k", view(1));
    // Values get neither norm nor rotation, so positions influence only the attention weights.
    ggml_tensor* v = view(2);
    q = ggml_ext_rope_apply(ctx, q, pe, false); // [Hd, L, H·N]
    k = ggml_ext_rope_apply(ctx, k, pe, false); // [Hd, L, H·N]
    // A null mask, which is what the transformer's forward leaves in place, lets text and image
    // tokens attend to each other in both directions.
    ggml_tensor* a =
        ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.0f / 128.0f);
    // [hidden, L, N]
    return unary(*this, ctx, "o", a); // [hidden, L, N]
}

// ---- feed-forward ------------------------------------------------------------------------

Ideogram4MLP::Ideogram4MLP(int64_t dim, int64_t intermediate_size) {
    blocks["w1"] = std::make_shared<Linear>(dim, intermediate_size, false);
    blocks["w2"] = std::make_shared<Linear>(intermediate_size, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, intermediate_size, false);
}

ggml_tensor* Ideogram4MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = unary(*this, ctx, "w1", x); // [F, L, N]
    ggml_tensor* up   = unary(*this, ctx, "w3", x); // [F, L, N]
    // The order of the two operands matters: silu is applied to the first, and the second is
    // multiplied in unchanged.
    return unary(*this, ctx, "w2", ggml_swiglu_split(ctx->ggml_ctx, gate, up)); // [dim, L, N]
}

// ---- layer -------------------------------------------------------------------------------

Ideogram4TransformerBlock::Ideogram4TransformerBlock(const Ideogram4Config& c) {
    blocks["attention"]    = std::make_shared<Ideogram4Attention>(c.emb_dim, c.num_heads, c.eps);
    blocks["feed_forward"] = std::make_shared<Ideogram4MLP>(c.emb_dim, c.intermediate_size);
    // Each of the two sublayers has one norm on its input and another on its output.
    for (const char* name : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(c.emb_dim, c.eps, true);
    }
    // Four vectors of emb_dim come from one projection: a scale and a gate for attention, then the
    // same pair for the feed-forward.
    blocks["adaln_modulation"] = std::make_shared<Linear>(c.adaln_dim, 4 * c.emb_dim, true);
}

ggml_tensor* Ideogram4TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                ggml_tensor* c, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    // The chunk order is fixed by the stored weights: attention scale, attention gate,
    // feed-forward scale, feed-forward gate. No silu is applied here because c has already been
    // through one in Ideogram4Transformer::forward.
    std::vector<ggml_tensor*> mod = ggml_ext_chunk(ctx, unary(*this, ctx, "adaln_modulation", c), 4, 0, true);
    ggml_tensor* scale_attn = per_item(ctx, mod[0]);               // [emb, 1, N]
    // tanh keeps a gate between -1 and 1. A gate of 0 drops that sublayer's contribution, leaving
    // x as it was.
    ggml_tensor* gate_attn  = per_item(ctx, ggml_tanh(g, mod[1])); // [emb, 1, N]
    ggml_tensor* scale_ffn  = per_item(ctx, mod[2]);
    ggml_tensor* gate_ffn   = per_item(ctx, ggml_tanh(g, mod[3]));

    auto attention = std::static_pointer_cast<Ideogram4Attention>(blocks.at("attention"));
    auto ffn       = std::static_pointer_cast<Ideogram4MLP>(blocks.at("feed_forward"));
    // There is no shift, only a scale: the normalised input is multiplied by 1 + scale, so a scale
    // of 0 leaves it unchanged.
    ggml_tensor* a = ggml_ext_modulate(ctx, unary(*this, ctx, "attention_norm1", x), nullptr, scale_attn);
    a              = attention->forward(ctx, a, pe, mask);
    // The output is normalised before it is gated, so the gate sets the size of the residual added
    // to x.
    x              = ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "attention_norm2", a), gate_attn));
    // Reads the x that attention has just updated, so the two sublayers run in sequence and not
    // side by side.
    ggml_tensor* f = ggml_ext_modulate(ctx, unary(*this, ctx, "ffn_norm1", x), nullptr, scale_ffn);
    f              = ffn->forward(ctx, f);
    return ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "ffn_norm2", f), gate_ffn)); // [emb, L, N]
}

// ---- final layer -------------------------------------------------------------------------

Ideogram4FinalLayer::Ideogram4FinalLayer(const Ideogram4Config& c) {
    // This norm has no weights of its own; its only scaling comes from the timestep vector.
    blocks["norm_final"]       = std::make_shared<LayerNorm>(c.emb_dim, 1e-6f, false, false);
    blocks["linear"]           = std::make_shared<Linear>(c.emb_dim, c.in_channels, true);
    blocks["adaln_modulation"] = std::make_shared<Linear>(c.adaln_dim, c.emb_dim, true);
}

ggml_tensor* Ideogram4FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    // Unlike the layers, this step applies silu itself, on top of the one already contained in c.
    ggml_tensor* s = per_item(ctx, unary(*this, ctx, "adaln_modulation", ggml_silu(ctx->ggml_ctx, c))); // [emb, 1, N]
    ggml_tensor* h = ggml_ext_modulate(ctx, unary(*this, ctx, "norm_final", x), nullptr, s);            // [emb, L, N]
    return unary(*this, ctx, "linear", h); // [in_channels, L, N]
}

// ---- transformer -------------------------------------------------------------------------

Ideogram4Transformer::Ideogram4Transformer(Ideogram4Config config) : config(std::move(config)) {
    // The parameter hides the member of the same name and has been moved from, so the body must
    // read this->config.
    const Ideogram4Config& c         = this->config;
    blocks["input_proj"]             = std::make_shared<Linear>(c.in_channels, c.emb_dim, true);
    blocks["llm_cond_norm"]          = std::make_shared<RMSNorm>(c.llm_cond_dim, 1e-6f, true);
    blocks["llm_cond_proj"]          = std::make_shared<Linear>(c.llm_cond_dim, c.emb_dim, true);
    blocks["t_embedding"]            = std::make_shared<Ideogram4EmbedScalar>(c.emb_dim);
    blocks["adaln_proj"]             = std::make_shared<Linear>(c.emb_dim, c.adaln_dim, true);
    // Two rows, one per indicator id: 0 for text and 1 for image.
    blocks["embed_image_indicator"]  = std::make_shared<Embedding>(2, c.emb_dim);
    for (int64_t i = 0; i < c.num_layers; i++) {
        // The dot is part of the key, not a nesting level; forward looks each layer up by the same
        // string.
        blocks["layers." + std::to_string(i)] = std::make_shared<Ideogram4TransformerBlock>(c);
    }
    blocks["final_layer"] = std::make_shared<Ideogram4FinalLayer>(c);
}

ggml_tensor* Ideogram4Transformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                           ggml_tensor* context, ggml_tensor* pe, ggml_tensor* indicator_ids) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t a = config.ae_channels, p = config.patch_size;
    const int64_t N = x->ne[3], C = x->ne[2];
    GGML_ASSERT(N == 1);
    GGML_ASSERT(C == config.ae_channels * config.patch_size * config.patch_size);
    const int64_t W = x->ne[0], H = x->ne[1];

    // Each latent cell becomes one token, since the 2 x 2 patch is already folded into the
    // channels.
    ggml_tensor* h = unary(*this, ctx, "input_proj", latent_to_tokens(ctx, x, a, p)); // [emb, W·H, 1]
    int64_t m      = 0;
    // Text goes in front, matching the order of pe and indicator_ids. Without text the sequence is
    // the image alone and m stays 0.
    if (context != nullptr) {
        ggml_tensor* txt = regroup_text_layers(ctx, context);                          // [13·D, n_text, 1]
        txt = unary(*this, ctx, "llm_cond_proj", unary(*this, ctx, "llm_cond_norm", txt)); // [emb, n_text, 1]
        m   = txt->ne[1];
        h   = ggml_concat(g, txt, h, 1); // [emb, n_text + W·H, 1]
    }
    // Added after the concatenation, so the ids must cover text and image tokens together.
    h = ggml_add(g, h, unary(*this, ctx, "embed_image_indicator", indicator_ids)); // [emb, L, 1]

    auto t_embedding = std::static_pointer_cast<Ideogram4EmbedScalar>(blocks.at("t_embedding"));
    ggml_tensor* t   = t_embedding->forward(ctx, timesteps);         // [emb, 1]
    // Computed once and shared by all layers and the final layer, each of which has its own
    // projection from adaln_dim.
    ggml_tensor* c   = ggml_silu(g, unary(*this, ctx, "adaln_proj", t)); // [adaln, 1]

    for (int64_t i = 0; i < config.num_layers; i++) {
        const std::string n = std::to_string(i);
        h = std::static_pointer_cast<Ideogram4TransformerBlock>(blocks.at("layers." + n))->forward(ctx, h, pe, c);
        vx::ggml_graph_cut::mark_graph_cut(h, "ideogram4.layers." + n, "hidden");
    }
    ggml_tensor* out = std::static_pointer_cast<Ideogram4FinalLayer>(blocks.at("final_layer"))->forward(ctx, h, c);
    // [in_channels, L, 1]
    if (m > 0) {
        // Text tokens only serve as context and have no place in the latent. With 100 text tokens
        // and a 64 x 64 latent, 4196 tokens shrink to the last 4096, as the assertions below
        // require.
        out = ggml_ext_slice(ctx, out, 1, m, out->ne[1], true); // [in_channels, W·H, 1]
    }
    GGML_ASSERT(out->ne[2] == 1);
    GGML_ASSERT(out->ne[0] == C);
    GGML_ASSERT(out->ne[1] == H * W);
    out = tokens_to_latent(ctx, out, W, H, a, p); // [W, H, in_channels, 1]
    // The sign is flipped here, inside the graph, and build_graph returns this output unchanged.
    return ggml_ext_scale(ctx, out, -1.0f);
}

} // namespace Ideogram4
