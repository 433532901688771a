/*
 * Builds the layers of the transformer as ggml graph nodes; the forward methods record operations
 * and compute no values themselves. The constructors register sub-layers in `blocks` under fixed
 * names, and the forward methods find them again through `unary` by the same strings, so a rename
 * has to be made in both places. Both attention blocks follow one path: a fused projection is cut
 * into q, k and v, q and k are normalised per head and rotated, and the attended result is
 * projected back and added to the stream. The feed-forward then works on that updated stream.
 */
#include "model/diffusion/minit2i/minit2i_blocks.h"

#include <memory>
#include <string>
#include <utility>

#include "model/diffusion/minit2i/minit2i_config.h"

#include "core/graph/ggml_extend.h"

namespace MiniT2I {

namespace {

// The truncated single-precision product of the ratio and the width.
int64_t scaled(float ratio, int64_t dim) {
    // The cast drops the fraction: 2.6667 * 768 is about 2048.03 and gives 2048. SwiGLUMlp does
    // the rounding to a multiple of 8 afterwards.
    return static_cast<int64_t>(ratio * static_cast<float>(dim));
}

// The three tensors share the memory of the projection output; nothing is copied.
struct Heads {
    ggml_tensor *q, *k, *v; // [head_dim, heads, L, N] views of the fused projection
};

// Each token's row holds all of q, then all of k, then all of v. The views keep the row stride of
// the whole projection, so stepping to the next token skips the other two parts. For 12 heads of
// 64 in F32, `inner` is 3072 bytes: q starts at 0, k at 3072 and v at 6144, with rows 9216 bytes
// apart.
Heads split_heads(ggml_context* g, ggml_tensor* qkv, int64_t heads, int64_t head_dim) {
    const int64_t L = qkv->ne[1], N = qkv->ne[2];
    const size_t es    = ggml_element_size(qkv);
    const size_t inner = static_cast<size_t>(heads * head_dim) * es;
    auto view = [&](size_t offset) {
        return ggml_view_4d(g, qkv, head_dim, heads, L, N, head_dim * es, qkv->nb[1], qkv->nb[2], offset);
    };
    return {view(0), view(inner), view(2 * inner)};
}

// Rotary table on q and k, then attention over all tokens -> [heads*head_dim, L, N].
ggml_tensor* attend(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pe,
                    int64_t heads) {
    // Only q and k are rotated, since positions act through their products; v carries content
    // alone. No mask is passed to the attention: padded text was already replaced by the mask
    // token in MMJiT::apply_text_mask.
    q = ggml_ext_rope_apply(ctx, q, pe, false); // [head_dim, L, heads*N]
    k = ggml_ext_rope_apply(ctx, k, pe, false); // [head_dim, L, heads*N]
    return ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
}

} // namespace

ggml_tensor* BottleneckPatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* image) {
    ggml_tensor* x = unary(*this, ctx, "proj1", image); // [W/p, H/p, B, N]
    x              = unary(*this, ctx, "proj2", x);     // [W/p, H/p, D, N]
    // Merging the two grid dimensions makes the token index y * (W/p) + x, the order the image
    // rows of the position tables have to follow.
    x = ggml_reshape_3d(ctx->ggml_ctx, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3]); // [M, D, N]
    // The permute only swaps strides, so ggml_cont is needed to lay the tokens out contiguously
    // for the layers that follow.
    return ggml_cont(ctx->ggml_ctx, ggml_permute(ctx->ggml_ctx, x, 1, 0, 2, 3));    // [D, M, N]
}

ggml_tensor* SwiGLUMlp::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = unary(*this, ctx, "w1", x); // [inner, L, N]
    ggml_tensor* up   = unary(*this, ctx, "w3", x); // [inner, L, N]
    // ggml_swiglu_split applies SiLU to its first argument only, so `gate` and `up` cannot be
    // swapped.
    return unary(*this, ctx, "w2", ggml_swiglu_split(ctx->ggml_ctx, gate, up)); // [dim, L, N]
}

ggml_tensor* PlainTextTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    Heads h = split_heads(ctx->ggml_ctx, unary(*this, ctx, "qkv", unary(*this, ctx, "norm1", x)), heads, head_dim);
    // The views have head_dim as their first dimension, so the norm works on each head separately
    // with one set of head_dim weights; v stays unnormalised.
    ggml_tensor* q = unary(*this, ctx, "q_norm", h.q);
    ggml_tensor* k = unary(*this, ctx, "k_norm", h.k);
    ggml_tensor* o = attend(ctx, q, k, h.v, pe, heads); // [inner, L, N]
    x = ggml_add(ctx->ggml_ctx, x, unary(*this, ctx, "attn_proj", o));
    // The second residual step reads the `x` that already includes the attention result.
    return ggml_add(ctx->ggml_ctx, x, unary(*this, ctx, "mlp", unary(*this, ctx, "norm2", x)));
}

std::pair<ggml_tensor*, ggml_tensor*> DoubleStreamDiTBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                    ggml_tensor* t, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = t->ne[1], M = x->ne[1];
    // Both streams are split with the same heads and head_dim; without that the concatenations
    // along the token dimension would not fit.
    Heads hi = split_heads(g, unary(*this, ctx, "img_qkv", unary(*this, ctx, "img_norm1", x)), heads, head_dim);
    Heads ht = split_heads(g, unary(*this, ctx, "txt_qkv", unary(*this, ctx, "txt_norm1", t)), heads, head_dim);
    // Text first: the rows of the joint table follow this order.
    ggml_tensor* q = ggml_concat(g, unary(*this, ctx, "q_norm", ht.q), unary(*this, ctx, "q_norm", hi.q), 2);
    ggml_tensor* k = ggml_concat(g, unary(*this, ctx, "k_norm", ht.k), unary(*this, ctx, "k_norm", hi.k), 2);
    ggml_tensor* v = ggml_concat(g, ht.v, hi.v, 2);      // [head_dim, heads, L + M, N]
    ggml_tensor* o = attend(ctx, q, k, v, pe, heads);  // [inner, L + M, N]
    // The slices undo the concatenation: with L = 77 and M = 1024, tokens 0 to 76 return to the
    // text and 77 to 1100 to the image.
    ggml_tensor* o_t = ggml_ext_slice(ctx, o, 1, 0, L, true);     // [inner, L, N]
    ggml_tensor* o_i = ggml_ext_slice(ctx, o, 1, L, L + M, true); // [inner, M, N]
    // `o` was formed from both streams before either changed, so the order of the image and text
    // updates is free. From here the streams do not mix again within the block.
    x = ggml_add(g, x, unary(*this, ctx, "img_attn_proj", o_i));
    t = ggml_add(g, t, unary(*this, ctx, "txt_attn_proj", o_t));
    x = ggml_add(g, x, unary(*this, ctx, "img_mlp", unary(*this, ctx, "img_norm2", x)));
    t = ggml_add(g, t, unary(*this, ctx, "txt_mlp", unary(*this, ctx, "txt_norm2", t)));
    return {x, t};
}

// Tokens are handled independently, which lets MMJiT::forward pass text and image together and
// drop the text part afterwards.
ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return unary(*this, ctx, "linear", unary(*this, ctx, "norm_final", x));
}

BottleneckPatchEmbed::BottleneckPatchEmbed(int64_t patch, int64_t in_channels, int64_t bottleneck, int64_t hidden) {
    const int p     = static_cast<int>(patch);
    // Kernel and stride are equal and the padding is 0, so the patches tile the image without
    // overlap.
    blocks["proj1"] = std::make_shared<Conv2d>(in_channels, bottleneck, std::make_pair(p, p), std::make_pair(p, p),
                                               std::make_pair(0, 0), std::make_pair(1, 1), false);
    blocks["proj2"] = std::make_shared<Conv2d>(bottleneck, hidden, std::make_pair(1, 1));
}

TimestepEmbedder::TimestepEmbedder(int64_t hidden, int64_t frequency_width) {
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_width, hidden, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true, true);
}

// `inner` is set in the initialiser list, so the body can use it. w1 and w3 must both end at this
// width because their outputs are multiplied element by element.
SwiGLUMlp::SwiGLUMlp(int64_t dim, int64_t hidden) : inner(swiglu_width(hidden)) {
    blocks["w1"] = std::make_shared<Linear>(dim, inner, false);
    blocks["w3"] = std::make_shared<Linear>(dim, inner, false);
    blocks["w2"] = std::make_shared<Linear>(inner, dim, false);
}

PlainTextTransformerBlock::PlainTextTransformerBlock(int64_t dim, int64_t heads, int64_t head_dim, float mlp_ratio)
    : heads(heads), head_dim(head_dim) {
    const int64_t inner = heads * head_dim;
    blocks["norm1"]     = std::make_shared<RMSNorm>(dim, kNormEps);
    // The factor 3 is the q, k, v layout that split_heads expects. `inner` may differ from `dim`,
    // and attn_proj brings the result back to `dim` for the residual sum.
    blocks["qkv"]       = std::make_shared<Linear>(dim, 3 * inner, true);
    blocks["q_norm"]    = std::make_shared<RMSNorm>(head_dim, kNormEps);
    blocks["k_norm"]    = std::make_shared<RMSNorm>(head_dim, kNormEps);
    blocks["attn_proj"] = std::make_shared<Linear>(inner, dim, true);
    blocks["norm2"]     = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["mlp"]       = std::make_shared<SwiGLUMlp>(dim, scaled(mlp_ratio, dim));
}

// The two stream widths may differ within this block, since both are projected to the same
// `inner`. It is the joined output in MMJiT::forward that needs them equal.
DoubleStreamDiTBlock::DoubleStreamDiTBlock(int64_t img_dim, int64_t txt_dim, int64_t heads, int64_t head_dim,
                                           float mlp_ratio)
    : heads(heads), head_dim(head_dim) {
    const int64_t inner     = heads * head_dim;
    blocks["img_norm1"]     = std::make_shared<RMSNorm>(img_dim, kNormEps);
    blocks["img_norm2"]     = std::make_shared<RMSNorm>(img_dim, kNormEps);
    blocks["txt_norm1"]     = std::make_shared<RMSNorm>(txt_dim, kNormEps);
    blocks["txt_norm2"]     = std::make_shared<RMSNorm>(txt_dim, kNormEps);
    blocks["img_qkv"]       = std::make_shared<Linear>(img_dim, 3 * inner, true);
    blocks["txt_qkv"]       = std::make_shared<Linear>(txt_dim, 3 * inner, true);
    blocks["q_norm"]        = std::make_shared<RMSNorm>(head_dim, kNormEps);
    blocks["k_norm"]        = std::make_shared<RMSNorm>(head_dim, kNormEps);
    blocks["img_attn_proj"] = std::make_shared<Linear>(inner, img_dim, true);
    blocks["txt_attn_proj"] = std::make_shared<Linear>(inner, txt_dim, true);
    blocks["img_mlp"]       = std::make_shared<SwiGLUMlp>(img_dim, scaled(mlp_ratio, img_dim));
    blocks["txt_mlp"]       = std::make_shared<SwiGLUMlp>(txt_dim, scaled(mlp_ratio, txt_dim));
}

FinalLayer::FinalLayer(int64_t hidden, int64_t patch, int64_t out_channels) {
    blocks["norm_final"] = std::make_shared<RMSNorm>(hidden, kNormEps);
    // One token yields a whole patch: 16 * 16 * 3 = 768 values.
    blocks["linear"]     = std::make_shared<Linear>(hidden, patch * patch * out_channels, true);
}

} // namespace MiniT2I
