// The pixel-space transformer blocks.

#include "model/diffusion/pid/pid.h"

#include <memory>
#include <string>

#include "model/common/dit.h"

namespace Pid {

namespace {

constexpr float kNormEps = 1e-6f;

// Heads [d, h, len, N] in the layout the attention takes: [d, len, h·N].
ggml_tensor* head_major(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Heads and tokens swap places, then heads and batch merge: 16 heads and a batch of 2 become
    // 32 in the last extent. The copy is needed because a permuted tensor is not contiguous and
    // could not be reshaped. It stands in for the rotary step, which yields the same layout, when
    // there is no position table.
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  t = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3)); // [d, len, h, N]
    return ggml_reshape_3d(g, t, x->ne[0], x->ne[2], x->ne[1] * x->ne[3]);
}

} // namespace

// "norm" is registered only when use_norm is set. forward tests the same flag, so it should not be
// changed after construction.
PatchTokenEmbedder::PatchTokenEmbedder(int64_t in, int64_t out, bool use_norm, bool bias) : use_norm(use_norm) {
    blocks["proj"] = std::make_shared<Linear>(in, out, bias);
    if (use_norm) {
        blocks["norm"] = std::make_shared<RMSNorm>(out, kNormEps);
    }
}

ggml_tensor* PatchTokenEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, ctx, "proj", x); // [out, len, N]
    return use_norm ? unary(*this, ctx, "norm", x) : x;
}

PixelDiTTimestepEmbedder::PixelDiTTimestepEmbedder(int64_t hidden, int frequency_width)
    : frequency_width(frequency_width) {
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_width, hidden, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true, true);
}

ggml_tensor* PixelDiTTimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps) {
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx, timesteps, frequency_width, 10, 1.0f); // [f, N]
    e              = unary(*this, ctx, "mlp.0", e);                                            // [hidden, N]
    // Working in place is fine because nothing else reads the output of "mlp.0".
    e              = ggml_silu_inplace(ctx->ggml_ctx, e);
    return unary(*this, ctx, "mlp.2", e); // [hidden, N]
}

FeedForward::FeedForward(int64_t dim, int64_t hidden) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = unary(*this, ctx, "w1", x); // [hidden, ...]
    ggml_tensor* up   = unary(*this, ctx, "w3", x); // [hidden, ...]
    // The order of the arguments matters: SiLU is applied to the first, so "w1" is the gate and
    // "w3" the plain factor.
    return unary(*this, ctx, "w2", ggml_swiglu_split(ctx->ggml_ctx, gate, up)); // [dim, ...]
}

PixelTokenEmbedder::PixelTokenEmbedder(int64_t channels, int64_t pixel_dim) {
    blocks["proj"] = std::make_shared<Linear>(channels, pixel_dim, true);
}

ggml_tensor* PixelTokenEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* image, int patch_size,
                                         ggml_tensor* positions) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = image->ne[0], H = image->ne[1], C = image->ne[2], N = image->ne[3];
    // The image must already be padded to whole patches; a 100-pixel side with patches of 16 stops
    // here.
    GGML_ASSERT(W % patch_size == 0 && H % patch_size == 0);
    // ggml_permute names the new place of each old axis: W goes to 1, H to 2 and C to 0. The
    // channels then form the features of the linear layer.
    ggml_tensor* t = ggml_cont(g, ggml_permute(g, image, 1, 2, 0, 3)); // [C, W, H, N]
    t              = ggml_reshape_3d(g, t, C, W * H, N);               // [C, H·W, N]
    t              = unary(*this, ctx, "proj", t);                     // [d, H·W, N]
    // Positions are added while the pixels are still in row·W + column order, the order of the
    // table. After the regrouping below the two would no longer line up. The table's batch extent
    // of 1 is broadcast over N.
    t              = ggml_add(g, t, positions);
    const int64_t d = t->ne[0];
    t = ggml_reshape_4d(g, t, d, W, H, N);             // [d, W, H, N]
    // Back to an image layout, with d in the place of the channels, as the patch cutting needs the
    // two spatial axes first.
    t = ggml_cont(g, ggml_permute(g, t, 2, 0, 1, 3));  // [W, H, d, N]
    t = DiT::patchify(ctx, t, patch_size, patch_size, false);   // [d·p², L, N]
    // The d features run fastest within a patch vector, so the reshape splits it into p² whole
    // pixel tokens. A 64 x 64 image with p = 16 and N = 2 gives 16 patches per image, thus [d,
    // 256, 32].
    return ggml_reshape_3d(g, t, d, int64_t{patch_size} * patch_size, t->ne[1] * N); // [d, p², L·N]
}

// The norms are sized for one head, not for dim, so dim must be a multiple of num_heads.
SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float kv_scale)
    : dim(dim), num_heads(num_heads), qk_norm(qk_norm), kv_scale(kv_scale) {
    blocks["qkv"]  = std::make_shared<Linear>(dim, 3 * dim, false);
    blocks["proj"] = std::make_shared<Linear>(dim, dim, true);
    if (qk_norm) {
        blocks["q_norm"] = std::make_shared<RMSNorm>(dim / num_heads, kNormEps);
        blocks["k_norm"] = std::make_shared<RMSNorm>(dim / num_heads, kNormEps);
    }
}

ggml_tensor* SelfAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table, ggml_tensor* mask) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t len = x->ne[1], N = x->ne[2], d = dim / num_heads;
    ggml_tensor*  qkv = unary(*this, ctx, "qkv", x);                     // [3·dim, len, N]
    // Splitting the features into 3·heads slots makes q, k and v consecutive runs of slots. With
    // dim 1536 and 24 heads, d is 64, q takes slots 0 to 23, k starts at 24 and v at 48.
    qkv               = ggml_reshape_4d(g, qkv, d, 3 * num_heads, len, N); // [d, 3·heads, len, N]
    // The byte length of one run of heads; the three views below share the strides of qkv and
    // differ in this offset alone.
    const size_t third = qkv->nb[1] * num_heads;
    ggml_tensor* q = ggml_view_4d(g, qkv, d, num_heads, len, N, qkv->nb[1], qkv->nb[2], qkv->nb[3], 0);
    ggml_tensor* k = ggml_view_4d(g, qkv, d, num_heads, len, N, qkv->nb[1], qkv->nb[2], qkv->nb[3], third);
    ggml_tensor* v = ggml_view_4d(g, qkv, d, num_heads, len, N, qkv->nb[1], qkv->nb[2], qkv->nb[3], 2 * third);
    if (qk_norm) {
        q = unary(*this, ctx, "q_norm", q);
        k = unary(*this, ctx, "k_norm", k);
    }
    // q and k must take the same path, since their scores compare rotated with rotated vectors. v
    // carries no position and keeps the layout [d, heads, len, N].
    q = table != nullptr ? ggml_ext_rope_apply(ctx, q, table, true) : head_major(ctx, q); // [d, len, heads·N]
    k = table != nullptr ? ggml_ext_rope_apply(ctx, k, table, true) : head_major(ctx, k); // [d, len, heads·N]
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, kv_scale);
    // [dim, len, N]
    return unary(*this, ctx, "proj", a);
}

FinalLayer::FinalLayer(int64_t dim, int64_t out) {
    blocks["norm"]   = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["linear"] = std::make_shared<Linear>(dim, out, true);
}

// The norm comes first and nothing here depends on the timestep; a caller that wants modulation
// has to apply it outside.
ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return unary(*this, ctx, "linear", unary(*this, ctx, "norm", x)); // [out, ...]
}

} // namespace Pid
