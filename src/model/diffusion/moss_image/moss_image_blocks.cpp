// The MOSS-Image transformer blocks.

#include "model/diffusion/moss_image/moss_image_blocks.h"

#include <memory>
#include <string>

#include "model/common/block.h"

namespace MOSSImage {

namespace {

// Values [begin, begin + width) of every token of x [3·dim, L, 1] as heads
// [head_dim, heads, L, 1].
ggml_tensor* head_view(ggml_context* g, ggml_tensor* x, int64_t begin, int64_t head_dim, int64_t heads) {
    // Copies nothing: the token stride stays that of the full 3·dim row, so each step to the next
    // token jumps over the other two parts. With dim = 8 and head_dim = 4, the view at begin = 8
    // has its heads at values 8 and 12 of each token.
    return ggml_view_4d(g, x, head_dim, heads, x->ne[1], x->ne[2], head_dim * x->nb[0], x->nb[1], x->nb[2],
                        begin * x->nb[0]);
}

} // namespace

// Shared by both block types: the caller passes itself as `block`, which must have registered
// "q_norm" and "k_norm" with width head_dim. The rows of pe must match the tokens of qkv in number
// and order.
ggml_tensor* joint_attention(GGMLRunnerContext* ctx, GGMLBlock& block, const MOSSImageConfig& config,
                             ggml_tensor* qkv, ggml_tensor* pe) {
    ggml_context* g     = ctx->ggml_ctx;
    const int64_t dim   = config.dim;
    const int64_t d     = config.head_dim;
    const int64_t heads = config.heads();
    ggml_tensor* q      = unary(block, ctx, "q_norm", head_view(g, qkv, 0, d, heads));       // [d, H, L, 1]
    ggml_tensor* k      = unary(block, ctx, "k_norm", head_view(g, qkv, dim, d, heads));     // [d, H, L, 1]
    // The view has gaps between tokens, so it is packed into contiguous memory. Values are neither
    // normalised nor rotated; position acts only through q and k.
    ggml_tensor* v      = ggml_cont(g, head_view(g, qkv, 2 * dim, d, heads));                // [d, H, L, 1]
    q                   = ggml_ext_rope_apply(ctx, q, pe, false);                             // [d, L, H]
    k                   = ggml_ext_rope_apply(ctx, k, pe, false);                             // [d, L, H]
    return ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f); // [dim, L, 1]
}

// ---- text block --------------------------------------------------------------------------

TextBlock::TextBlock(const MOSSImageConfig& c) : config(c) {
    blocks["norm1"]    = std::make_shared<RMSNorm>(c.dim, 1e-6f);
    blocks["norm2"]    = std::make_shared<RMSNorm>(c.dim, 1e-6f);
    blocks["q_norm"]   = std::make_shared<RMSNorm>(c.head_dim, 1e-6f);
    blocks["k_norm"]   = std::make_shared<RMSNorm>(c.head_dim, 1e-6f);
    // One layer makes all three parts, and joint_attention slices them in the order q, k, v.
    blocks["qkv"]      = std::make_shared<Linear>(c.dim, 3 * c.dim, true);
    blocks["proj"]     = std::make_shared<Linear>(c.dim, c.dim, true);
    blocks["ffn_up"]   = std::make_shared<Linear>(c.dim, c.ffn_dim, true);
    blocks["ffn_gate"] = std::make_shared<Linear>(c.dim, c.ffn_dim, true);
    blocks["ffn_down"] = std::make_shared<Linear>(c.ffn_dim, c.dim, true);
}

ggml_tensor* TextBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe_text) {
    ggml_context* g   = ctx->ggml_ctx;
    ggml_tensor* qkv  = unary(*this, ctx, "qkv", unary(*this, ctx, "norm1", x)); // [3·dim, L, 1]
    ggml_tensor* attn = joint_attention(ctx, *this, config, qkv, pe_text);       // [dim, L, 1]
    // The second half normalises this updated x, so the attention result must be added before
    // norm2 runs.
    x                 = ggml_add(g, x, unary(*this, ctx, "proj", attn));
    ggml_tensor* b    = unary(*this, ctx, "norm2", x);
    // Up and gate come from two separate layers here, each ffn_dim wide.
    ggml_tensor* f    = ggml_ext_situ(ctx, unary(*this, ctx, "ffn_up", b), unary(*this, ctx, "ffn_gate", b));
    // [ffn_dim, L, 1]
    return ggml_add(g, x, unary(*this, ctx, "ffn_down", f)); // [dim, L, 1]
}

// ---- joint block -------------------------------------------------------------------------

Block::Block(const MOSSImageConfig& c) : config(c) {
    blocks["norm1"]             = std::make_shared<RMSNorm>(c.dim, 1e-6f);
    blocks["norm2"]             = std::make_shared<RMSNorm>(c.dim, 1e-6f);
    blocks["q_norm"]            = std::make_shared<RMSNorm>(c.head_dim, 1e-6f);
    blocks["k_norm"]            = std::make_shared<RMSNorm>(c.head_dim, 1e-6f);
    // The linear layers of this block have no bias, unlike those of the text block.
    blocks["proj.qkv"]          = std::make_shared<Linear>(c.dim, 3 * c.dim, false);
    blocks["proj.o"]            = std::make_shared<Linear>(c.dim, c.dim, false);
    // Up and gate share one layer, hence twice the width: with ffn_dim = 16 it gives 32 values,
    // which the activation reduces to the 16 that proj.ffn_down takes.
    blocks["proj.ffn_up_gate"]  = std::make_shared<Linear>(c.dim, 2 * c.ffn_dim, false);
    blocks["proj.ffn_down"]     = std::make_shared<Linear>(c.ffn_dim, c.dim, false);
}

// The modulation comes from the caller; the block has no layer for it. Entries 0 to 2 serve
// attention and 3 to 5 the feed-forward part. In each group the first two adjust the normalised
// input and the third scales the result before it is added, so a third entry of zero leaves x
// unchanged by that half.
ggml_tensor* Block::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const Modulation& m) {
    ggml_context* g   = ctx->ggml_ctx;
    ggml_tensor* a    = ggml_ext_modulate(ctx, unary(*this, ctx, "norm1", x), m[0], m[1]);
    ggml_tensor* qkv  = unary(*this, ctx, "proj.qkv", a);               // [3·dim, L, 1]
    ggml_tensor* attn = joint_attention(ctx, *this, config, qkv, pe);   // [dim, L, 1]
    x                 = ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "proj.o", attn), m[2]));
    ggml_tensor* b    = ggml_ext_modulate(ctx, unary(*this, ctx, "norm2", x), m[3], m[4]);
    ggml_tensor* f    = ggml_ext_situ(ctx, unary(*this, ctx, "proj.ffn_up_gate", b)); // [ffn_dim, L, 1]
    return ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "proj.ffn_down", f), m[5]));  // [dim, L, 1]
}

} // namespace MOSSImage
