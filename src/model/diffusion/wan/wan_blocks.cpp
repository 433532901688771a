// The Wan transformer blocks.

#include "model/diffusion/wan/wan_blocks.h"

#include <vector>

namespace WAN {

namespace {

// Builds the ggml graph of the Wan transformer's layers: attention, the main block, the control
// block and the output head. A block norms its tokens, shifts and scales them with timestep
// vectors plus learned offsets, and adds the results of self-attention, cross-attention and the
// feed-forward part back to its input. The modulation helpers handle one vector per video or one
// per frame, so the layers need not tell the two apart. A control block runs the same steps on its
// own token stream and also returns a projected hint.
std::shared_ptr<UnaryBlock> rms_norm_or_identity(bool on, int64_t dim, float eps) {
    if (on) {
        return std::make_shared<RMSNorm>(dim, eps);
    }
    return std::make_shared<Identity>();
}

// Per-frame modulation: e [dim, 1, F] with F > 1 frames.
bool per_frame(const ggml_tensor* e) { return ggml_n_dims(e) == 3; }

// A single vector simply broadcasts over all tokens. With F vectors the tokens are regrouped by
// frame, so that each frame meets its own: x [dim, 32760, 1] and e [dim, 1, 21] give [dim, 1560,
// 21, 1], and the result returns to the shape of x.
template <typename Op>
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* e, Op op) {
    if (!per_frame(e)) {
        return op(ctx, x, e);
    }
    const int64_t frames = e->ne[2];
    // The tokens have to be whole frames of equal size, lying one after the other; otherwise the
    // regrouping would pair tokens with another frame's vector.
    GGML_ASSERT(x->ne[1] % frames == 0);
    // The frames land on extent 2, where e has them, and the batch moves to extent 3. The copy is
    // there because a reshape needs contiguous data.
    ggml_tensor* xf = ggml_reshape_4d(ctx, ggml_cont(ctx, x), x->ne[0], x->ne[1] / frames, frames, x->ne[2]);
    // [dim, L/F, F, N]
    return ggml_reshape_3d(ctx, op(ctx, xf, e), x->ne[0], x->ne[1], x->ne[2]); // [dim, L, N]
}

} // namespace

ggml_tensor* modulate_mul(ggml_context* ctx, ggml_tensor* x, ggml_tensor* e) {
    return modulate(ctx, x, e, ggml_mul);
}

ggml_tensor* modulate_add(ggml_context* ctx, ggml_tensor* x, ggml_tensor* e) {
    return modulate(ctx, x, e, ggml_add);
}

// ---- attention ---------------------------------------------------------------------------

WanSelfAttention::WanSelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps)
    : dim(dim), num_heads(num_heads) {
    for (const char* name : {"q", "k", "v", "o"}) {
        blocks[name] = std::make_shared<Linear>(dim, dim);
    }
    // These norms span the full dim, so they are applied before the heads are split.
    blocks["norm_q"] = rms_norm_or_identity(qk_norm, dim, eps);
    blocks["norm_k"] = rms_norm_or_identity(qk_norm, dim, eps);
}

ggml_tensor* WanSelfAttention::attend(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
    // Takes q, k and v as [dim, L, N] with the heads not yet split, unlike the call in forward,
    // which passes split tensors and true in place of this false.
    return ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled, 1.0f);
}

ggml_tensor* WanSelfAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* g        = ctx->ggml_ctx;
    const int64_t head_dim = dim / num_heads;
    const int64_t L = x->ne[1], N = x->ne[2];
    ggml_tensor* q = unary(*this, ctx, "norm_q", unary(*this, ctx, "q", x));
    ggml_tensor* k = unary(*this, ctx, "norm_k", unary(*this, ctx, "k", x));
    ggml_tensor* v = unary(*this, ctx, "v", x);
    // The heads are split before the rotation because the rotary table covers the width of one
    // head.
    q = ggml_reshape_4d(g, q, head_dim, num_heads, L, N); // [Hd, H, L, N]
    k = ggml_reshape_4d(g, k, head_dim, num_heads, L, N);
    v = ggml_reshape_4d(g, v, head_dim, num_heads, L, N);
    // Only queries and keys are rotated: position affects which tokens attend to each other, not
    // the values passed on. The table needs one entry per token of x, in the same order.
    q = ggml_ext_rope_apply(ctx, q, pe, true); // [Hd, L, H·N]
    k = ggml_ext_rope_apply(ctx, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.0f);
    // [dim, L, N]
    return unary(*this, ctx, "o", a);
}

ggml_tensor* WanT2VCrossAttention::cross_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                                 int64_t) {
    // Queries come from the video tokens, keys and values from the context, without rotary
    // positions. The image token count is ignored: the whole context goes through one set of keys
    // and values.
    ggml_tensor* q = unary(*this, ctx, "norm_q", unary(*this, ctx, "q", x));
    ggml_tensor* k = unary(*this, ctx, "norm_k", unary(*this, ctx, "k", context));
    ggml_tensor* v = unary(*this, ctx, "v", context);
    return unary(*this, ctx, "o", attend(ctx, q, k, v)); // [dim, L, N]
}

WanI2VCrossAttention::WanI2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps)
    : WanCrossAttention(dim, num_heads, qk_norm, eps) {
    // The image tokens get their own key and value projections; the query and output projections
    // are shared with the text.
    blocks["k_img"]      = std::make_shared<Linear>(dim, dim);
    blocks["v_img"]      = std::make_shared<Linear>(dim, dim);
    blocks["norm_k_img"] = rms_norm_or_identity(qk_norm, dim, eps);
}

ggml_tensor* WanI2VCrossAttention::cross_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                                 int64_t image_tokens) {
    ggml_context* g = ctx->ggml_ctx;
    // The context has to hold the image tokens first and the text after them. With 257 image
    // tokens in a context of 769, the text view starts at row 257 and has 512 rows. Both are views
    // into the context, not copies.
    const int64_t text_tokens = context->ne[1] - image_tokens;
    ggml_tensor* image = ggml_view_3d(g, context, context->ne[0], image_tokens, context->ne[2], context->nb[1],
                                      context->nb[2], 0); // [dim, Li, N]
    ggml_tensor* text = ggml_view_3d(g, context, context->ne[0], text_tokens, context->ne[2], context->nb[1],
                                     context->nb[2], context->nb[1] * image_tokens); // [dim, Lt, N]

    ggml_tensor* q     = unary(*this, ctx, "norm_q", unary(*this, ctx, "q", x));
    ggml_tensor* k     = unary(*this, ctx, "norm_k", unary(*this, ctx, "k", text));
    ggml_tensor* v     = unary(*this, ctx, "v", text);
    ggml_tensor* k_img = unary(*this, ctx, "norm_k_img", unary(*this, ctx, "k_img", image));
    ggml_tensor* v_img = unary(*this, ctx, "v_img", image);
    // Two separate attentions, so image and text tokens do not compete for the same attention
    // weights; the results are summed before the shared output projection.
    ggml_tensor* a_img = attend(ctx, q, k_img, v_img);
    ggml_tensor* a     = attend(ctx, q, k, v);
    return unary(*this, ctx, "o", ggml_add(g, a, a_img)); // [dim, L, N]
}

// ---- transformer block -------------------------------------------------------------------

WanAttentionBlock::WanAttentionBlock(int64_t dim, int64_t ffn_dim, int64_t num_heads, bool t2v_cross_attn,
                                     bool qk_norm, bool cross_attn_norm, float eps)
    : dim(dim) {
    blocks["norm1"]     = std::make_shared<LayerNorm>(dim, eps, false);
    blocks["self_attn"] = std::make_shared<WanSelfAttention>(dim, num_heads, qk_norm, eps);
    if (cross_attn_norm) {
        // This norm has a learned scale and shift of its own, since the cross-attention step gets
        // no modulation from the timestep. norm1 and norm2 are built without them and are followed
        // by modulation.
        blocks["norm3"] = std::make_shared<LayerNorm>(dim, eps, true);
    } else {
        blocks["norm3"] = std::make_shared<Identity>();
    }
    if (t2v_cross_attn) {
        blocks["cross_attn"] = std::make_shared<WanT2VCrossAttention>(dim, num_heads, qk_norm, eps);
    } else {
        blocks["cross_attn"] = std::make_shared<WanI2VCrossAttention>(dim, num_heads, qk_norm, eps);
    }
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, eps, false);
    blocks["ffn.0"] = std::make_shared<Linear>(dim, ffn_dim);
    blocks["ffn.2"] = std::make_shared<Linear>(ffn_dim, dim);
}

void WanAttentionBlock::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // Learned offsets for the six modulation vectors; the last extent of 1 lets them broadcast
    // over every timestep in e0.
    params["modulation"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dim, 6, 1);
}

ggml_tensor* WanAttentionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e0, ggml_tensor* pe,
                                        ggml_tensor* context, int64_t image_tokens) {
    ggml_context* g = ctx->ggml_ctx;
    auto self_attn  = std::static_pointer_cast<WanSelfAttention>(blocks["self_attn"]);
    auto cross_attn = std::static_pointer_cast<WanCrossAttention>(blocks["cross_attn"]);

    // [dim, 6, n_t] -> six [dim, 1, n_t]
    std::vector<ggml_tensor*> m = ggml_ext_chunk(ctx, ggml_add(g, e0, params["modulation"]), 6, 1, true);

    // The six vectors are shift, scale and gate for self-attention (0 to 2), then the same for the
    // feed-forward part (3 to 5). Adding y · scale to y gives y · (1 + scale), so a zero scale
    // keeps the normed value.
    ggml_tensor* y = unary(*this, ctx, "norm1", x);
    y              = ggml_add(g, y, modulate_mul(g, y, m[1]));
    y              = modulate_add(g, y, m[0]);
    y              = self_attn->forward(ctx, y, pe, nullptr);
    // The gate weighs the attention result before it joins the residual; a zero gate would leave x
    // unchanged.
    x              = ggml_add(g, x, modulate_mul(g, y, m[2]));

    // Uses the x already updated by self-attention, so the order of the steps matters.
    x = ggml_add(g, x, cross_attn->cross_forward(ctx, unary(*this, ctx, "norm3", x), context, image_tokens));

    y = unary(*this, ctx, "norm2", x);
    y = ggml_add(g, y, modulate_mul(g, y, m[4]));
    y = modulate_add(g, y, m[3]);
    y = unary(*this, ctx, "ffn.0", y); // [ffn_dim, L, N]
    y = ggml_ext_gelu(ctx, y, true);
    y = unary(*this, ctx, "ffn.2", y);
    return ggml_add(g, x, modulate_mul(g, y, m[5])); // [dim, L, N]
}

// ---- control block -----------------------------------------------------------------------

VaceWanAttentionBlock::VaceWanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads,
                                             bool qk_norm, bool cross_attn_norm, float eps, int block_id)
    : WanAttentionBlock(dim, ffn_dim, num_heads, t2v_cross_attn, qk_norm, cross_attn_norm, eps), block_id(block_id) {
    // Only the first control block has this projection, because only it merges the control tokens
    // with the video tokens.
    if (block_id == 0) {
        blocks["before_proj"] = std::make_shared<Linear>(dim, dim);
    }
    blocks["after_proj"] = std::make_shared<Linear>(dim, dim);
}

std::pair<ggml_tensor*, ggml_tensor*> VaceWanAttentionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* c,
                                                                     ggml_tensor* x0, ggml_tensor* e0,
                                                                     ggml_tensor* pe, ggml_tensor* context,
                                                                     int64_t image_tokens) {
    // The merge happens once, at the start of the chain. Later blocks take the c returned by the
    // block before them and do not use x0, so they have to run in order.
    if (block_id == 0) {
        c = ggml_add(ctx->ggml_ctx, unary(*this, ctx, "before_proj", c), x0);
    }
    c                 = WanAttentionBlock::forward(ctx, c, e0, pe, context, image_tokens); // [dim, L, N]
    // The hint is a projected copy for the main network; the unprojected c is what the next
    // control block continues from.
    ggml_tensor* hint = unary(*this, ctx, "after_proj", c);
    return {hint, c};
}

// ---- head --------------------------------------------------------------------------------

Head::Head(int64_t dim, int64_t out_dim, const std::array<int, 3>& patch_size, float eps) : dim(dim) {
    blocks["norm"] = std::make_shared<LayerNorm>(dim, eps, false);
    // Each token yields all values of its patch: 16 output channels and a 1 x 2 x 2 patch make 64.
    blocks["head"] = std::make_shared<Linear>(dim, out_dim * patch_size[0] * patch_size[1] * patch_size[2]);
}

void Head::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["modulation"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dim, 2, 1);
}

ggml_tensor* Head::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e) {
    ggml_context* g   = ctx->ggml_ctx;
    // e is [dim, n_t] here, without the axis of six that a block's e0 has.
    const int64_t n_t = e->ne[1];
    e = ggml_reshape_4d(g, e, dim, 1, n_t, 1);         // [dim, 1, n_t, 1]
    // ggml_add broadcasts only its second operand, so e has to be widened to two rows before the
    // learned offsets are added.
    e = ggml_repeat_4d(g, e, dim, 2, n_t, 1);          // [dim, 2, n_t, 1]
    e = ggml_add(g, e, params["modulation"]);
    std::vector<ggml_tensor*> m = ggml_ext_chunk(ctx, e, 2, 1, true); // two [dim, 1, n_t, 1]

    ggml_tensor* y = unary(*this, ctx, "norm", x);
    // The first vector is the shift and the second the scale. There is no gate, as the head has no
    // residual path.
    y              = ggml_add(g, y, modulate_mul(g, y, m[1]));
    y              = modulate_add(g, y, m[0]);
    return unary(*this, ctx, "head", y); // [out_dim·pt·ph·pw, L, N]
}

} // namespace WAN
