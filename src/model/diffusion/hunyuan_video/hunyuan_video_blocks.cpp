// The Hunyuan Video token refiner and glyph mapper.

#include "model/diffusion/hunyuan_video/hunyuan_video_blocks.h"

#include <memory>
#include <string>

#include "model/diffusion/flux/flux_modulation.h"

namespace HunyuanVideo {

// ---- refiner block -----------------------------------------------------------------------

IndividualTokenRefinerBlock::IndividualTokenRefinerBlock(int64_t heads, int64_t head_dim, int64_t mlp_ratio,
                                                         bool qkv_bias)
    : heads(heads) {
    // Deriving the width as a product means it splits into `heads` equal parts without remainder,
    // which the attention call relies on.
    const int64_t w            = heads * head_dim;
    // One projection makes queries, keys and values side by side on the channel axis, so it is 3w
    // wide; forward cuts it back into three in that order.
    blocks["self_attn.qkv"]      = std::make_shared<Linear>(w, 3 * w, qkv_bias);
    blocks["self_attn.proj"]     = std::make_shared<Linear>(w, w, qkv_bias);
    blocks["norm1"]              = std::make_shared<LayerNorm>(w, 1e-6f, true, true);
    blocks["norm2"]              = std::make_shared<LayerNorm>(w, 1e-6f, true, true);
    blocks["mlp.0"]              = std::make_shared<Linear>(w, w * mlp_ratio, true);
    blocks["mlp.2"]              = std::make_shared<Linear>(w * mlp_ratio, w, true);
    // Two w-wide gates come out, the first for attention and the second for the MLP. They only
    // scale each branch's output; there is no shift or scale on its input.
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(w, 2 * w, true);
}

// Pre-norm residual block: each branch normalises its input, computes, is multiplied by its gate
// and is added back. A gate of zero lets x pass that branch unchanged.
ggml_tensor* IndividualTokenRefinerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c,
                                                  ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t w = x->ne[0];

    ggml_tensor* qkv = unary(*this, ctx, "self_attn.qkv", unary(*this, ctx, "norm1", x)); // [3w, L, N]
    auto parts       = ggml_ext_chunk(ctx, qkv, 3, 0);                                    // 3 x [w, L, N]
    ggml_tensor* a   = ggml_ext_attention_ext(ctx, parts[0], parts[1], parts[2], heads, mask, false,
                                              ctx->flash_attn_enabled, 1.0f); // [w, L, N]
    a                = unary(*this, ctx, "self_attn.proj", a);

    // The silu must not run in place here: c is the same tensor for every block of the stack, so
    // overwriting it would change the conditioning of the later blocks.
    ggml_tensor* m = unary(*this, ctx, "adaLN_modulation.1", ggml_silu(g, c)); // [2w, N]
    auto gates     = ggml_ext_chunk(ctx, m, 2, 0);                           // 2 x [w, N]
    // The axis of length 1 lets the multiply broadcast one gate over all L tokens. Left as [w, N],
    // the batch axis would line up with the token axis.
    ggml_tensor* gate_msa = ggml_reshape_3d(g, gates[0], w, 1, gates[0]->ne[1]); // [w, 1, N]
    ggml_tensor* gate_mlp = ggml_reshape_3d(g, gates[1], w, 1, gates[1]->ne[1]); // [w, 1, N]

    // The MLP branch below reads x with the gated attention already added, so the two branches
    // cannot be reordered or run side by side.
    x              = ggml_add(g, x, ggml_mul(g, a, gate_msa));
    ggml_tensor* h = unary(*this, ctx, "mlp.0", unary(*this, ctx, "norm2", x)); // [w·ratio, L, N]
    // In place is fine for h, a fresh result of "mlp.0" that nothing else reads.
    h              = ggml_silu_inplace(g, h);
    h              = unary(*this, ctx, "mlp.2", h); // [w, L, N]
    return ggml_add(g, x, ggml_mul(g, h, gate_mlp));
}

// ---- refiner stack -----------------------------------------------------------------------

IndividualTokenRefiner::IndividualTokenRefiner(int64_t heads, int64_t head_dim, int depth, int64_t mlp_ratio,
                                               bool qkv_bias)
    : depth(depth) {
    for (int i = 0; i < depth; i++) {
        // The number in the key is part of the parameter name and is also what forward looks up,
        // so both loops must build it the same way.
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<IndividualTokenRefinerBlock>(heads, head_dim, mlp_ratio, qkv_bias);
    }
}

// Every block gets the same c and mask; only x is carried from one to the next. A depth of 0
// returns x unchanged.
ggml_tensor* IndividualTokenRefiner::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c,
                                             ggml_tensor* mask) {
    for (int i = 0; i < depth; i++) {
        auto block = std::static_pointer_cast<IndividualTokenRefinerBlock>(blocks.at("blocks." + std::to_string(i)));
        x          = block->forward(ctx, x, c, mask);
    }
    return x;
}

// ---- token refiner -----------------------------------------------------------------------

TokenRefiner::TokenRefiner(int64_t in_dim, int64_t heads, int64_t head_dim, int depth, int64_t mlp_ratio,
                           bool qkv_bias) {
    const int64_t w                    = heads * head_dim;
    blocks["input_embedder"]           = std::make_shared<Linear>(in_dim, w, true);
    blocks["t_embedder"]               = std::make_shared<Flux::MLPEmbedder>(256, w, true);
    // Its input width is in_dim, not w, because the mean is taken over the raw text states before
    // "input_embedder" has projected them.
    blocks["c_embedder"]               = std::make_shared<Flux::MLPEmbedder>(in_dim, w, true);
    blocks["individual_token_refiner"] =
        std::make_shared<IndividualTokenRefiner>(heads, head_dim, depth, mlp_ratio, qkv_bias);
}

// Builds one conditioning vector per batch entry from the timestep and the averaged text, then
// runs the projected tokens through the stack with it. The mask only reaches the attention.
ggml_tensor* TokenRefiner::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                   ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* t  = unary(*this, ctx, "t_embedder",
                            ggml_ext_timestep_embedding(ctx, timesteps, 256, 10000, 1.0f)); // [w, N]

    // The row sum works along axis 0, so the token axis is moved there first; the copy is needed
    // because a permute changes only the strides.
    ggml_tensor* mean = ggml_cont(g, ggml_permute(g, x, 1, 0, 2, 3));               // [L, in, N]
    mean              = ggml_sum_rows(g, mean);                                       // [1, in, N]
    // Turns the sum into a mean: three tokens holding 1, 2 and 6 in a channel sum to 9 and give 3.
    // L must not be 0, as it is the divisor.
    mean              = ggml_scale(g, mean, 1.0f / static_cast<float>(x->ne[1]));
    // Channels go back to axis 0, where the linear layers expect them.
    mean              = ggml_cont(g, ggml_permute(g, mean, 1, 0, 2, 3));             // [in, 1, N]
    ggml_tensor* c    = unary(*this, ctx, "c_embedder", mean);                        // [w, 1, N]
    // Dropping the token axis of length 1 gives c the shape of t, so batch entries are added
    // pairwise.
    c                 = ggml_add(g, t, ggml_reshape_2d(g, c, c->ne[0], c->ne[2]));    // [w, N]

    ggml_tensor* h = unary(*this, ctx, "input_embedder", x); // [w, L, N]
    auto refiner   = std::static_pointer_cast<IndividualTokenRefiner>(blocks.at("individual_token_refiner"));
    return refiner->forward(ctx, h, c, mask);
}

// ---- glyph mapper ------------------------------------------------------------------------

ByT5Mapper::ByT5Mapper(int64_t in_dim, int64_t out_dim) {
    blocks["layernorm"] = std::make_shared<LayerNorm>(in_dim, 1e-5f, true, true);
    blocks["fc1"]       = std::make_shared<Linear>(in_dim, kInnerWidth, true);
    blocks["fc2"]       = std::make_shared<Linear>(kInnerWidth, kInnerWidth, true);
    blocks["fc3"]       = std::make_shared<Linear>(kInnerWidth, out_dim, true);
}

// The activation follows the first two projections only; "fc3" stays linear so that the tokens it
// hands to the model are not squashed on one side.
ggml_tensor* ByT5Mapper::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, ctx, "layernorm", x);
    x = ggml_ext_gelu(ctx, unary(*this, ctx, "fc1", x)); // [2048, L, N]
    x = ggml_ext_gelu(ctx, unary(*this, ctx, "fc2", x)); // [2048, L, N]
    return unary(*this, ctx, "fc3", x);                  // [out, L, N]
}

} // namespace HunyuanVideo
