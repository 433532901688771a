// The Lens transformer blocks.

#include "model/diffusion/lens/lens_blocks.h"

#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/qwen_image/qwen_image_blocks.h"

namespace Lens {

namespace {

// One modulation per item [d, N] as [d, 1, N], broadcast over the tokens.
ggml_tensor* per_item(GGMLRunnerContext* ctx, ggml_tensor* s) {
    // ggml broadcasts axis by axis, so without the inserted 1 the item axis would line up with the
    // token axis.
    return ggml_reshape_3d(ctx->ggml_ctx, s, s->ne[0], 1, s->ne[1]);
}

} // namespace

// ---- timestep ----------------------------------------------------------------------------

LensTimestepProjEmbeddings::LensTimestepProjEmbeddings(int64_t dim) {
    // The input width 256 must equal the sinusoid width that forward asks for.
    blocks["timestep_embedder"] = std::make_shared<QwenImage::TimestepEmbedding>(256, dim, 0, 0, true);
}

ggml_tensor* LensTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps) {
    // The factor 1000 stretches fractional timesteps before the sinusoid: 0.5 is embedded as 500.
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx, timesteps, 256, 10000, 1000.0f); // [256, N]
    return std::static_pointer_cast<QwenImage::TimestepEmbedding>(blocks.at("timestep_embedder"))->forward(ctx, e);
}

// ---- feed-forward ------------------------------------------------------------------------

LensGateMLP::LensGateMLP(int64_t dim, int64_t hidden_dim) {
    // w1 and w3 must share hidden_dim because their outputs are multiplied element by element; w2
    // brings the product back to dim.
    blocks["w1"] = std::make_shared<Linear>(dim, hidden_dim, false);
    blocks["w2"] = std::make_shared<Linear>(hidden_dim, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden_dim, false);
}

ggml_tensor* LensGateMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = unary(*this, ctx, "w1", x); // [f, L, N]
    ggml_tensor* up   = unary(*this, ctx, "w3", x); // [f, L, N]
#ifdef VX_GGML_HAS_GLU_SPLIT
    // Both branches compute SiLU(gate) * up. The operands can't be swapped, since only the first
    // one passes through SiLU.
    ggml_tensor* h = ggml_swiglu_split(ctx->ggml_ctx, gate, up);
#else
    ggml_tensor* h = ggml_mul(ctx->ggml_ctx, ggml_silu(ctx->ggml_ctx, gate), up);
#endif
    return unary(*this, ctx, "w2", h); // [d, L, N]
}

// ---- attention ---------------------------------------------------------------------------

LensJointAttention::LensJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, float eps)
    : head_dim(head_dim), num_heads(num_heads) {
    // The projection yields queries, keys and values for all heads at once, hence 3 * inner. With
    // 24 heads of 64, inner is 1536 and the projection is 4608 wide.
    const int64_t inner = head_dim * num_heads;
    blocks["img_qkv"]   = std::make_shared<Linear>(dim, 3 * inner, true);
    blocks["txt_qkv"]   = std::make_shared<Linear>(dim, 3 * inner, true);
    // These norms are head_dim wide, so they apply only after the projection has been split into
    // heads.
    for (const char* name : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
        blocks[name] = std::make_shared<RMSNorm>(head_dim, eps);
    }
    blocks["to_out.0"]   = std::make_shared<Linear>(inner, dim, true);
    blocks["to_add_out"] = std::make_shared<Linear>(inner, dim, true);
}

std::pair<ggml_tensor*, ggml_tensor*> LensJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                  ggml_tensor* txt, ggml_tensor* table,
                                                                  ggml_tensor* mask) {
    ggml_context* g    = ctx->ggml_ctx;
    const int64_t li   = img->ne[1], lt = txt->ne[1], N = img->ne[2];
    const int64_t hd   = head_dim * num_heads;
    ggml_tensor*  qkv_i = unary(*this, ctx, "img_qkv", img); // [3hD, Li, N]
    ggml_tensor*  qkv_t = unary(*this, ctx, "txt_qkv", txt); // [3hD, Lt, N]
    // Queries, keys or values of one stream, without copying: [D, h, L, N].
    auto part = [&](ggml_tensor* qkv, int64_t which) {
        // The token stride stays that of the whole fused row, and only the offset picks the part.
        // With 24 heads of 64, keys (which = 1) start 1536 elements into each 4608-element row. N
        // comes from the image stream, so both streams must have the same batch size.
        return ggml_view_4d(g, qkv, head_dim, num_heads, qkv->ne[1], N, head_dim * qkv->nb[0], qkv->nb[1],
                            qkv->nb[2], which * hd * qkv->nb[0]);
    };
    // Image tokens come first, matching the rotary table, which lists the grid before the text.
    // The same order decides where the output is cut below.
    ggml_tensor* q = ggml_concat(g, unary(*this, ctx, "norm_q", part(qkv_i, 0)),
                                 unary(*this, ctx, "norm_added_q", part(qkv_t, 0)), 2); // [D, h, Li + Lt, N]
    ggml_tensor* k = ggml_concat(g, unary(*this, ctx, "norm_k", part(qkv_i, 1)),
                                 unary(*this, ctx, "norm_added_k", part(qkv_t, 1)), 2); // [D, h, Li + Lt, N]
    // Values are neither normalised nor rotated; positions act only on the query-key scores.
    ggml_tensor* v = ggml_concat(g, part(qkv_i, 2), part(qkv_t, 2), 2);                // [D, h, Li + Lt, N]
    // Rotation also folds the heads into the batch axis, so q and k leave here in a different
    // layout from v.
    q              = ggml_ext_rope_apply(ctx, q, table, true);                         // [D, Li + Lt, h·N]
    k              = ggml_ext_rope_apply(ctx, k, table, true);                         // [D, Li + Lt, h·N]
    ggml_tensor* o =
        ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.0f / 128.0f);
    // [hD, Li + Lt, N]
    ggml_tensor* img_o = ggml_ext_slice(ctx, o, 1, 0, li, true);      // [hD, Li, N]
    // The cut at li undoes the concatenation, so each stream gets back exactly its own tokens and
    // then goes through its own output projection.
    ggml_tensor* txt_o = ggml_ext_slice(ctx, o, 1, li, li + lt, true); // [hD, Lt, N]
    return {unary(*this, ctx, "to_out.0", img_o), unary(*this, ctx, "to_add_out", txt_o)};
}

// ---- transformer block -------------------------------------------------------------------

LensTransformerBlock::LensTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps) {
    // Integer division comes first: 1536 / 3 * 8 = 4096, but a dim of 100 gives 33 * 8 = 264. A
    // dim below 3 would give 0, which check_buildable rules out.
    const int64_t ff = dim / 3 * 8;
    // Both streams get the same set of layers under different name prefixes and share no weights;
    // attn below is the one part they have in common.
    for (const std::string s : {"img", "txt"}) {
        blocks[s + "_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
        blocks[s + "_norm1"] = std::make_shared<RMSNorm>(dim, eps);
        blocks[s + "_norm2"] = std::make_shared<RMSNorm>(dim, eps);
        blocks[s + "_mlp"]   = std::make_shared<LensGateMLP>(dim, ff);
    }
    // The attention norms use a fixed 1e-5; the eps argument reaches only the four stream norms
    // above.
    blocks["attn"] = std::make_shared<LensJointAttention>(dim, head_dim, num_heads, 1e-5f);
}

std::pair<ggml_tensor*, ggml_tensor*> LensTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                    ggml_tensor* txt, ggml_tensor* temb,
                                                                    ggml_tensor* table) {
    ggml_context* g = ctx->ggml_ctx;
    // Computed once and fed to both modulation projections, so the two streams are conditioned on
    // the same timestep.
    ggml_tensor*  s = ggml_silu(g, temb); // [d, N]
    // shift, scale, gate before the attention; shift, scale, gate before the feed-forward: [d, N] each
    std::vector<ggml_tensor*> mi = ggml_ext_chunk(ctx, unary(*this, ctx, "img_mod.1", s), 6, 0, true);
    // Splitting 6 * dim channels gives six dim-wide pieces: 0 to 2 serve the attention, 3 to 5 the
    // feed-forward.
    std::vector<ggml_tensor*> mt = ggml_ext_chunk(ctx, unary(*this, ctx, "txt_mod.1", s), 6, 0, true);

    ggml_tensor* a = ggml_ext_modulate(ctx, unary(*this, ctx, "img_norm1", img), per_item(ctx, mi[0]),
                                       per_item(ctx, mi[1]));
    ggml_tensor* b = ggml_ext_modulate(ctx, unary(*this, ctx, "txt_norm1", txt), per_item(ctx, mt[0]),
                                       per_item(ctx, mt[1]));
    // Both streams are normalised and modulated before either is updated, so each attends to the
    // other's state from the start of the block. No mask is passed.
    auto [ai, at] = std::static_pointer_cast<LensJointAttention>(blocks.at("attn"))->forward(ctx, a, b, table);
    // The gate scales only the attention output, so a gate of zero leaves the stream as it was.
    img           = ggml_add(g, img, ggml_mul(g, ai, mi[2])); // [d, Li, N]
    txt           = ggml_add(g, txt, ggml_mul(g, at, mt[2])); // [d, Lt, N]

    auto img_mlp = std::static_pointer_cast<LensGateMLP>(blocks.at("img_mlp"));
    auto txt_mlp = std::static_pointer_cast<LensGateMLP>(blocks.at("txt_mlp"));
    // Reads img after the attention residual was added, so this step can't move above it. From
    // here on the streams no longer exchange information within the block.
    ggml_tensor* i2 = ggml_ext_modulate(ctx, unary(*this, ctx, "img_norm2", img), per_item(ctx, mi[3]),
                                        per_item(ctx, mi[4]));
    img             = ggml_add(g, img, ggml_mul(g, img_mlp->forward(ctx, i2), mi[5]));
    ggml_tensor* t2 = ggml_ext_modulate(ctx, unary(*this, ctx, "txt_norm2", txt), per_item(ctx, mt[3]),
                                        per_item(ctx, mt[4]));
    txt             = ggml_add(g, txt, ggml_mul(g, txt_mlp->forward(ctx, t2), mt[5]));
    return {img, txt};
}

// ---- output norm -------------------------------------------------------------------------

LensAdaLayerNormContinuous::LensAdaLayerNormContinuous(int64_t dim, float eps) : dim(dim), eps(eps) {
    // Twice dim, because scale and shift come out of a single projection.
    blocks["linear"] = std::make_shared<Linear>(dim, 2 * dim, true);
}

ggml_tensor* LensAdaLayerNormContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb) {
    std::vector<ggml_tensor*> e =
        ggml_ext_chunk(ctx, unary(*this, ctx, "linear", ggml_silu(ctx->ggml_ctx, temb)), 2, 0, true); // [d, N] x 2
    // Normalises each token over its channels without learned weights; the timestep supplies the
    // scale and shift.
    ggml_tensor* normed = ggml_norm(ctx->ggml_ctx, x, eps);                                           // [d, L, N]
    // The projection holds scale first and shift second, the reverse of the order in the
    // transformer blocks, so the indices are swapped to keep shift as the first modulation
    // argument.
    return ggml_ext_modulate(ctx, normed, per_item(ctx, e[1]), per_item(ctx, e[0]));
}

} // namespace Lens
