// The Ernie Image transformer blocks.

#include "model/diffusion/ernie_image/ernie_image_blocks.h"

#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"

namespace ErnieImage {

namespace {

// A view of x's first-axis values [begin, end), the other axes kept.
ggml_tensor* first_axis(ggml_context* g, ggml_tensor* x, int64_t begin, int64_t end) {
    // Only the extent of axis 0 and the start offset change. The strides stay those of x, so
    // nothing is copied, and the rows keep gaps between them when the range is narrower than x.
    // With 4-byte values, [2, 4) starts 8 bytes in.
    return ggml_view_4d(g, x, end - begin, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                        begin * x->nb[0]);
}

} // namespace

// ---- rotation ----------------------------------------------------------------------------

ggml_tensor* apply_rotary_emb(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* g        = ctx->ggml_ctx;
    const int64_t d        = x->ne[0];
    const int64_t S        = x->ne[2];
    const int64_t rot_dim  = pe->ne[0];
    const int64_t head_dim = d;
    // The rotation may cover less than a head but not more, and its width must be even because
    // value j is paired with value j + rot_dim / 2. The table must also hold exactly S tokens, in
    // the same order as x.
    GGML_ASSERT(rot_dim <= head_dim);
    GGML_ASSERT(rot_dim % 2 == 0);
    GGML_ASSERT(pe->ne[1] == 1 && pe->ne[2] == S && pe->ne[3] == 2);
    const int64_t half = rot_dim / 2;

    // cos and sin [r, 1, S, 1], broadcast over heads and batch.
    ggml_tensor* cos = ggml_view_4d(g, pe, rot_dim, 1, S, 1, pe->nb[1], pe->nb[2], pe->nb[3], 0);
    ggml_tensor* sin = ggml_view_4d(g, pe, rot_dim, 1, S, 1, pe->nb[1], pe->nb[2], pe->nb[3], pe->nb[3]);

    // A partial slice has gaps between its rows, so it is packed before it is sliced again; a
    // table as wide as the head uses x directly.
    ggml_tensor* x_rot   = rot_dim == d ? x : ggml_cont(g, first_axis(g, x, 0, rot_dim)); // [r, H, S, B]
    ggml_tensor* lo      = first_axis(g, x_rot, 0, half);                                  // [r/2, H, S, B]
    ggml_tensor* hi      = first_axis(g, x_rot, half, rot_dim);                            // [r/2, H, S, B]
    // For r = 4 and a head (a, b, c, d, e, f), lo is (a, b), hi is (c, d) and this gives (-c, -d,
    // a, b). The first output is then a·cos - c·sin and the third c·cos + a·sin, each with the
    // table values of its own position, while e and f are appended unchanged.
    ggml_tensor* rotated = ggml_concat(g, ggml_neg(g, hi), lo, 0);                         // [r, H, S, B]
    // ggml_mul repeats its second operand to the shape of the first, so the tables have to stay on
    // the right.
    ggml_tensor* y       = ggml_add(g, ggml_mul(g, x_rot, cos), ggml_mul(g, rotated, sin)); // [r, H, S, B]
    if (rot_dim < d) {
        y = ggml_concat(g, y, first_axis(g, x, rot_dim, d), 0); // [d, H, S, B]
    }
    return y;
}

// ---- timestep ----------------------------------------------------------------------------

ggml_tensor* timestep_sinusoid(GGMLRunnerContext* ctx, ggml_tensor* timesteps, int64_t dim) {
    ggml_context* g   = ctx->ggml_ctx;
    ggml_tensor*  e   = ggml_ext_timestep_embedding(ctx, timesteps, static_cast<int>(dim), 10000, 1.0f); // [dim, B]
    // The embedding arrives with the cosines in its first half and the sines in its second, so the
    // halves are cut out and joined the other way round. For dim = 4096 the sines are read from
    // value 2048 on.
    const int64_t half = dim / 2;
    ggml_tensor* cos  = ggml_view_2d(g, e, half, e->ne[1], e->nb[1], 0);
    ggml_tensor* sin  = ggml_view_2d(g, e, half, e->ne[1], e->nb[1], half * e->nb[0]);
    return ggml_concat(g, sin, cos, 0); // [dim, B]
}

// ---- attention ---------------------------------------------------------------------------

ErnieImageAttention::ErnieImageAttention(int64_t dim, int64_t num_heads, int64_t head_dim, float eps)
    : num_heads(num_heads), head_dim(head_dim) {
    // inner can be smaller than dim when the heads do not divide it evenly (dim 100 with 3 heads
    // of 33 gives 99), which is why to_out.0 maps from inner back to dim.
    const int64_t inner = num_heads * head_dim;
    blocks["to_q"]      = std::make_shared<Linear>(dim, inner, false);
    blocks["to_k"]      = std::make_shared<Linear>(dim, inner, false);
    blocks["to_v"]      = std::make_shared<Linear>(dim, inner, false);
    // The norms are one head wide and shared by all heads. ErnieImageConfig::detect_from_weights
    // takes the head width from norm_q, so its name and size matter outside this class too.
    blocks["norm_q"]    = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"]    = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"]  = std::make_shared<Linear>(inner, dim, false);
}

ggml_tensor* ErnieImageAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                          ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t S = x->ne[1], B = x->ne[2];
    auto heads      = [&](ggml_tensor* t) { return ggml_reshape_4d(g, t, head_dim, num_heads, S, B); };
    ggml_tensor* q  = heads(unary(*this, ctx, "to_q", x)); // [d, H, S, B]
    ggml_tensor* k  = heads(unary(*this, ctx, "to_k", x)); // [d, H, S, B]
    ggml_tensor* v  = heads(unary(*this, ctx, "to_v", x)); // [d, H, S, B]
    // Queries and keys are normalised first and rotated second; the values get neither step.
    q               = apply_rotary_emb(ctx, unary(*this, ctx, "norm_q", q), pe);
    k               = apply_rotary_emb(ctx, unary(*this, ctx, "norm_k", k), pe);
    // The permute moves the tokens to axis 1, and ggml_cont packs the result because a reshape
    // needs contiguous data. Heads and batch then fold into one axis, while v is passed on as [d,
    // H, S, B].
    q = ggml_reshape_3d(g, ggml_cont(g, ggml_ext_torch_permute(ctx, q, 0, 2, 1, 3)), head_dim, S,
                        num_heads * B); // [d, S, H·B]
    k = ggml_reshape_3d(g, ggml_cont(g, ggml_ext_torch_permute(ctx, k, 0, 2, 1, 3)), head_dim, S,
                        num_heads * B); // [d, S, H·B]
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.0f);
    // [H·d, S, B]
    return unary(*this, ctx, "to_out.0", o);
}

// ---- feed-forward ------------------------------------------------------------------------

ErnieImageFeedForward::ErnieImageFeedForward(int64_t dim, int64_t ffn_dim) {
    blocks["gate_proj"]  = std::make_shared<Linear>(dim, ffn_dim, false);
    blocks["up_proj"]    = std::make_shared<Linear>(dim, ffn_dim, false);
    blocks["linear_fc2"] = std::make_shared<Linear>(ffn_dim, dim, false);
}

ggml_tensor* ErnieImageFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = unary(*this, ctx, "gate_proj", x); // [F, S, B]
    ggml_tensor* up   = unary(*this, ctx, "up_proj", x);   // [F, S, B]
#ifdef VX_GGML_HAS_GLU_SPLIT
    ggml_tensor* h = ggml_geglu_split(ctx->ggml_ctx, gate, up);
#else
    ggml_tensor* h = ggml_mul(ctx->ggml_ctx, ggml_gelu(ctx->ggml_ctx, gate), up);
#endif
    return unary(*this, ctx, "linear_fc2", h); // [D, S, B]
}

// ---- block -------------------------------------------------------------------------------

ErnieImageSharedAdaLNBlock::ErnieImageSharedAdaLNBlock(int64_t dim, int64_t num_heads, int64_t ffn_dim, float eps) {
    blocks["adaLN_sa_ln"]    = std::make_shared<RMSNorm>(dim, eps);
    // The head width is a rounded-down quotient, so num_heads must not be zero here;
    // check_buildable rejects that case.
    blocks["self_attention"] = std::make_shared<ErnieImageAttention>(dim, num_heads, dim / num_heads, eps);
    blocks["adaLN_mlp_ln"]   = std::make_shared<RMSNorm>(dim, eps);
    blocks["mlp"]            = std::make_shared<ErnieImageFeedForward>(dim, ffn_dim);
}

ggml_tensor* ErnieImageSharedAdaLNBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                 const Modulation& m, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    auto attn       = std::static_pointer_cast<ErnieImageAttention>(blocks.at("self_attention"));
    auto mlp        = std::static_pointer_cast<ErnieImageFeedForward>(blocks.at("mlp"));
    // Each modulation vector has a single token column that broadcasts over all S tokens. The gate
    // m[2] scales the attention output before it is added, so a zero gate leaves x unchanged.
    ggml_tensor* a  = ggml_ext_modulate(ctx, unary(*this, ctx, "adaLN_sa_ln", x), m[0], m[1]);
    x               = ggml_add(g, x, ggml_mul(g, attn->forward(ctx, a, pe, mask), m[2])); // [D, S, B]
    // This norm reads x with the attention result already added, so the two halves of the block
    // cannot trade places.
    ggml_tensor* b  = ggml_ext_modulate(ctx, unary(*this, ctx, "adaLN_mlp_ln", x), m[3], m[4]);
    return ggml_add(g, x, ggml_mul(g, mlp->forward(ctx, b), m[5])); // [D, S, B]
}

// ---- output norm -------------------------------------------------------------------------

ErnieImageAdaLNContinuous::ErnieImageAdaLNContinuous(int64_t dim, float eps) : eps(eps) {
    blocks["norm"]   = std::make_shared<LayerNorm>(dim, eps, false, false);
    blocks["linear"] = std::make_shared<Linear>(dim, 2 * dim, true);
}

ggml_tensor* ErnieImageAdaLNContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    // The first D values are the scale and the next D the shift, the reverse of the order in which
    // ggml_ext_modulate takes them. Both have the same shape, so no shape check would notice a
    // swap.
    std::vector<ggml_tensor*> e = ggml_ext_chunk(ctx, unary(*this, ctx, "linear", c), 2, 0, true); // [D, B] x 2
    ggml_tensor* scale = ggml_reshape_3d(g, e[0], e[0]->ne[0], 1, e[0]->ne[1]);                   // [D, 1, B]
    ggml_tensor* shift = ggml_reshape_3d(g, e[1], e[1]->ne[0], 1, e[1]->ne[1]);                   // [D, 1, B]
    return ggml_ext_modulate(ctx, unary(*this, ctx, "norm", x), shift, scale);
}

} // namespace ErnieImage
