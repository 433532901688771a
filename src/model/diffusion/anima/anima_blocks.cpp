// The Anima main-network blocks.

#include "model/diffusion/anima/anima_blocks.h"

#include <memory>
#include <tuple>

#include "model/common/block.h"
#include "model/diffusion/anima/anima_attention.h"

namespace Anima {

namespace {

// Columns [start, start + n) of a [W, B] vector, viewed as [n, 1, B] so that
// it broadcasts over the tokens.
ggml_tensor* chunk(GGMLRunnerContext* ctx, ggml_tensor* m, int64_t start, int64_t n) {
    // The offset is in bytes and the row stride stays that of the full row, so each of the B rows
    // is cut at the same columns. With D = 2048 and 4-byte floats, the gate starts at column 4096,
    // byte 16384. The view skips the rest of each row and is therefore not contiguous for B > 1;
    // ggml_cont copies it, since a reshape needs contiguous data.
    ggml_tensor* v = ggml_view_2d(ctx->ggml_ctx, m, n, m->ne[1], m->nb[1], start * ggml_element_size(m));
    return ggml_reshape_3d(ctx->ggml_ctx, ggml_cont(ctx->ggml_ctx, v), n, 1, m->ne[1]); // [n, 1, B]
}

// "2"("1"(SiLU(e))); SiLU out of place, as e is shared by every modulation.
ggml_tensor* modulation(GGMLBlock& block, GGMLRunnerContext* ctx, ggml_tensor* e) {
    return unary(block, ctx, "2", unary(block, ctx, "1", ggml_silu(ctx->ggml_ctx, e)));
}

} // namespace

XEmbedder::XEmbedder(int64_t in_dim, int64_t out_dim) {
    blocks["proj.1"] = std::make_shared<Linear>(in_dim, out_dim, false);
}

ggml_tensor* XEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return unary(*this, ctx, "proj.1", x);
}

TimestepEmbedder::TimestepEmbedder(int64_t width, int64_t output_dim) {
    blocks["1.linear_1"] = std::make_shared<Linear>(width, width, false);
    blocks["1.linear_2"] = std::make_shared<Linear>(width, output_dim, false);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* h = unary(*this, ctx, "1.linear_1", t);
    // In place is possible here because h was just made by linear_1 and has no other reader.
    h              = ggml_silu_inplace(ctx->ggml_ctx, h);
    return unary(*this, ctx, "1.linear_2", h);
}

// Going through rank keeps the modulation small: with D = 2048 and rank 256 the two matrices hold
// 2048 · 256 + 256 · 6144 = 2097152 weights, where a direct D to 3·D projection would hold
// 12582912.
AdaLayerNormZero::AdaLayerNormZero(int64_t hidden_size, int64_t rank) : hidden_size(hidden_size) {
    blocks["norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false, false);
    blocks["1"]    = std::make_shared<Linear>(hidden_size, rank, false);
    blocks["2"]    = std::make_shared<Linear>(rank, 3 * hidden_size, false);
}

std::pair<ggml_tensor*, ggml_tensor*> AdaLayerNormZero::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                ggml_tensor* e, ggml_tensor* temb) {
    ggml_tensor* m = modulation(*this, ctx, e); // [3·D, B]
    // temb is the same tensor for every block and is added to the block's own projection, so both
    // must use the order shift, scale, gate.
    if (temb != nullptr) {
        m = ggml_add(ctx->ggml_ctx, m, temb);
    }
    const int64_t D   = hidden_size;
    ggml_tensor* shift = chunk(ctx, m, 0, D);     // [D, 1, B]
    ggml_tensor* scale = chunk(ctx, m, D, D);     // [D, 1, B]
    ggml_tensor* gate  = chunk(ctx, m, 2 * D, D); // [D, 1, B]
    ggml_tensor* h     = ggml_ext_modulate(ctx, unary(*this, ctx, "norm", x), shift, scale);
    // The gate is returned unapplied, since it has to scale the output of the sublayer that the
    // caller runs on h. Its shape [D, 1, B] lets it broadcast over the tokens.
    return {h, gate};
}

AdaLayerNorm::AdaLayerNorm(int64_t hidden_size, int64_t rank) : hidden_size(hidden_size) {
    blocks["norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false, false);
    blocks["1"]    = std::make_shared<Linear>(hidden_size, rank, false);
    blocks["2"]    = std::make_shared<Linear>(rank, 2 * hidden_size, false);
}

ggml_tensor* AdaLayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e, ggml_tensor* temb) {
    const int64_t D = hidden_size;
    ggml_tensor* m  = modulation(*this, ctx, e); // [2·D, B]
    if (temb != nullptr) {
        // temb also carries a gate in its last third, which this norm has no use for. The view
        // takes the first 2·D entries, shift and scale, because ggml_add can't add a wider tensor
        // to m; the stride remains that of the full row.
        m = ggml_add(ctx->ggml_ctx, m, ggml_view_2d(ctx->ggml_ctx, temb, 2 * D, temb->ne[1], temb->nb[1], 0));
    }
    return ggml_ext_modulate(ctx, unary(*this, ctx, "norm", x), chunk(ctx, m, 0, D), chunk(ctx, m, D, D));
}

AnimaMLP::AnimaMLP(int64_t dim, int64_t hidden_dim) {
    blocks["layer1"] = std::make_shared<Linear>(dim, hidden_dim, false);
    blocks["layer2"] = std::make_shared<Linear>(hidden_dim, dim, false);
}

ggml_tensor* AnimaMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = unary(*this, ctx, "layer1", x);
    h              = ggml_ext_gelu(ctx, h, true);
    return unary(*this, ctx, "layer2", h);
}

// Self-attention reads keys and values at hidden_size and cross-attention at context_dim. The
// feed-forward widens by mlp_ratio, so a ratio of 4 on 2048 gives 8192.
TransformerBlock::TransformerBlock(int64_t hidden_size, int64_t context_dim, int64_t num_heads, int64_t head_dim,
                                   int64_t mlp_ratio, int64_t rank) {
    blocks["adaln_modulation_self_attn"] = std::make_shared<AdaLayerNormZero>(hidden_size, rank);
    blocks["self_attn"] = std::make_shared<AnimaAttention>(hidden_size, hidden_size, num_heads, head_dim, "output_proj");
    blocks["adaln_modulation_cross_attn"] = std::make_shared<AdaLayerNormZero>(hidden_size, rank);
    blocks["cross_attn"] = std::make_shared<AnimaAttention>(hidden_size, context_dim, num_heads, head_dim, "output_proj");
    blocks["adaln_modulation_mlp"] = std::make_shared<AdaLayerNormZero>(hidden_size, rank);
    blocks["mlp"]                  = std::make_shared<AnimaMLP>(hidden_size, mlp_ratio * hidden_size);
}

ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* e,
                                       ggml_tensor* temb, ggml_tensor* image_pe) {
    ggml_context* g = ctx->ggml_ctx;
    // x is captured by reference, so each call normalises x as the previous residual step left it.
    // Calling norm for all three sublayers up front would feed them the stale input.
    auto norm       = [&](const char* name) {
        return std::static_pointer_cast<AdaLayerNormZero>(blocks.at(name))->forward(ctx, x, e, temb);
    };
    auto attention = [&](const char* name) { return std::static_pointer_cast<AnimaAttention>(blocks.at(name)); };

    auto [h, gate] = norm("adaln_modulation_self_attn");
    // Only the branch is gated: a gate of zero passes x through unchanged. The gate must be the
    // second operand, as ggml_mul repeats that one to the shape of the first. Both sides get
    // image_pe because queries and keys are the same tokens.
    x              = ggml_add(g, x, ggml_mul(g, attention("self_attn")->forward(ctx, h, nullptr, image_pe, image_pe), gate));
    std::tie(h, gate) = norm("adaln_modulation_cross_attn");
    // No rotation here: the context tokens have no place in the image grid that image_pe
    // describes. With a null context the attention falls back to h.
    x = ggml_add(g, x, ggml_mul(g, attention("cross_attn")->forward(ctx, h, context, nullptr, nullptr), gate));
    std::tie(h, gate) = norm("adaln_modulation_mlp");
    auto mlp          = std::static_pointer_cast<AnimaMLP>(blocks.at("mlp"));
    return ggml_add(g, x, ggml_mul(g, mlp->forward(ctx, h), gate)); // [D, L, B]
}

// The modulation rank is fixed at 256 here, whereas the transformer blocks take theirs as an
// argument. Each token yields one whole patch, for example 2 · 2 · 16 = 64 values.
FinalLayer::FinalLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels)
    : hidden_size(hidden_size), patch_size(patch_size), out_channels(out_channels) {
    blocks["adaln_modulation"] = std::make_shared<AdaLayerNorm>(hidden_size, 256);
    blocks["linear"]           = std::make_shared<Linear>(hidden_size, patch_size * patch_size * out_channels, false);
}

// Unlike the transformer block, this layer has no residual and no gate; the modulated tokens go
// straight into the projection.
ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e, ggml_tensor* temb) {
    ggml_tensor* h = std::static_pointer_cast<AdaLayerNorm>(blocks.at("adaln_modulation"))->forward(ctx, x, e, temb);
    return unary(*this, ctx, "linear", h); // [p·p·Co, L, B]
}

} // namespace Anima
