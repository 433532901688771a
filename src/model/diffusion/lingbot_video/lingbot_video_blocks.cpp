// The LingBot Video transformer blocks.

#include "model/diffusion/lingbot_video/lingbot_video_blocks.h"

#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/lingbot_video/lingbot_video_moe.h"

namespace LingBotVideo {

// ---- feed-forward ------------------------------------------------------------------------

LingBotVideoMLP::LingBotVideoMLP(int64_t dim, int64_t inner) {
    // Builds the parts of a transformer block and wires them into graph nodes; forward adds
    // operations and computes no values itself. Constructors register sub-layers under string
    // names and forward looks them up by the same strings, which are also part of the weight
    // names, so a rename has to be made in all these places. A block normalises, modulates and
    // attends over the joined tokens, then sends the result through a dense or sparse
    // feed-forward, and adds each branch back through a gate.
    blocks["gate_proj"] = std::make_shared<Linear>(dim, inner, false);
    blocks["up_proj"]   = std::make_shared<Linear>(dim, inner, false);
    blocks["down_proj"] = std::make_shared<Linear>(inner, dim, false);
}

ggml_tensor* LingBotVideoMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = unary(*this, ctx, "gate_proj", x); // [inner, ...]
    ggml_tensor* up   = unary(*this, ctx, "up_proj", x);   // [inner, ...]
    // The silu is applied to the first operand only, so gate and up cannot trade places without
    // changing the result.
    return unary(*this, ctx, "down_proj", ggml_swiglu_split(ctx->ggml_ctx, gate, up)); // [dim, ...]
}

// ---- text embedder -----------------------------------------------------------------------

LingBotVideoTextEmbedder::LingBotVideoTextEmbedder(int64_t text_dim, int64_t hidden, float eps) {
    blocks["norm"]     = std::make_shared<RMSNorm>(text_dim, eps);
    blocks["linear_1"] = std::make_shared<Linear>(text_dim, hidden, true);
    blocks["linear_2"] = std::make_shared<Linear>(hidden, hidden, true);
}

ggml_tensor* LingBotVideoTextEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* context) {
    // The norm works on text_dim values before the first projection, so the scale of the incoming
    // hidden states is evened out before they are mapped to the width shared with the video
    // tokens.
    ggml_tensor* h = unary(*this, ctx, "linear_1", unary(*this, ctx, "norm", context)); // [hidden, L, B]
    return unary(*this, ctx, "linear_2", ggml_silu(ctx->ggml_ctx, h));
}

// ---- attention ---------------------------------------------------------------------------

LingBotVideoAttention::LingBotVideoAttention(int64_t dim, int64_t heads, bool qkv_bias, bool out_bias, float eps)
    : heads(heads), head_width(heads == 0 ? 0 : dim / heads) {
    // The head width is rounded down, so inner can be smaller than dim: 100 over 3 heads gives 33
    // and an inner width of 99, which to_out maps back to 100. With 2048 over 16 heads both are
    // 2048.
    const int64_t inner = heads * head_width;
    for (const char* name : {"to_q", "to_k", "to_v"}) {
        blocks[name] = std::make_shared<Linear>(dim, inner, qkv_bias);
    }
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_width, eps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_width, eps);
    blocks["to_out"] = std::make_shared<Linear>(inner, dim, out_bias);
}

ggml_tensor* LingBotVideoAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                            ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t N = x->ne[1], B = x->ne[2];
    auto heads_of   = [&](const char* name) { // [D, heads, N, B]
        return ggml_reshape_4d(g, unary(*this, ctx, name, x), head_width, heads, N, B);
    };
    // The norms are sized for head_width values, so the projections must be split into heads
    // before they are normalised.
    ggml_tensor* q = unary(*this, ctx, "norm_q", heads_of("to_q"));
    ggml_tensor* k = unary(*this, ctx, "norm_k", heads_of("to_k"));
    ggml_tensor* v = heads_of("to_v");
    // Only q and k are rotated: position decides how strongly tokens attend to each other, while
    // the values carry no position. After this q and k are laid out as [D, N, heads·B], whereas v
    // stays [D, heads, N, B].
    q              = ggml_ext_rope_apply(ctx, q, pe, true); // [D, N, heads·B]
    k              = ggml_ext_rope_apply(ctx, k, pe, true); // [D, N, heads·B]
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f);
    return unary(*this, ctx, "to_out", o); // [dim, N, B]
}

// ---- block -------------------------------------------------------------------------------

LingBotVideoBlock::LingBotVideoBlock(const LingBotVideoConfig& config, bool sparse) : hidden_size(config.hidden_size) {
    const int64_t h = config.hidden_size;
    blocks["norm1"] = std::make_shared<RMSNorm>(h, config.eps);
    blocks["attn"] =
        std::make_shared<LingBotVideoAttention>(h, config.heads, config.qkv_bias, config.out_bias, config.eps);
    blocks["norm_post_attn"] = std::make_shared<RMSNorm>(h, config.eps);
    blocks["norm2"]          = std::make_shared<RMSNorm>(h, config.eps);
    // Both variants are stored under "ffn" and called through unary, so forward needs no branch; a
    // further variant must also map [H, N, B] to the same shape.
    if (sparse) {
        blocks["ffn"] = std::make_shared<LingBotVideoSparseMoeBlock>(config);
    } else {
        blocks["ffn"] = std::make_shared<LingBotVideoMLP>(h, config.intermediate_size);
    }
    blocks["norm_post_ffn"] = std::make_shared<RMSNorm>(h, config.eps);
}

void LingBotVideoBlock::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // The table is F32 whatever type the file stores, as the storage map is not consulted. Its
    // extents past the first are 1, so the addition in forward spreads the same 6 · hidden_size
    // offsets over all tokens; for a hidden size of 2048 that is 12288 values.
    params["scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6 * hidden_size, 1);
}

ggml_tensor* LingBotVideoBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t_mod, ggml_tensor* pe,
                                        ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    // shift, scale, gate of the attention, then of the feed-forward: [H, N, B] each
    std::vector<ggml_tensor*> m = ggml_ext_chunk(ctx, ggml_add(g, t_mod, params["scale_shift_table"]), 6, 0, true);

    ggml_tensor* a = ggml_ext_modulate(ctx, unary(*this, ctx, "norm1", x), m[0], m[1]);
    // Attention is cast to its own class because it takes pe and mask, which unary cannot pass on.
    a = std::static_pointer_cast<LingBotVideoAttention>(blocks.at("attn"))->forward(ctx, a, pe, mask);
    // tanh keeps the gate between -1 and 1, so a branch can be damped or flipped in sign but not
    // amplified. A gate of 0 leaves x as it was.
    x = ggml_add(g, x, ggml_mul(g, ggml_tanh(g, m[2]), unary(*this, ctx, "norm_post_attn", a)));

    // The feed-forward reads x after the attention branch has been added, so the two sub-layers
    // run in sequence and cannot be reordered or run side by side.
    ggml_tensor* f = unary(*this, ctx, "ffn", ggml_ext_modulate(ctx, unary(*this, ctx, "norm2", x), m[3], m[4]));
    return ggml_add(g, x, ggml_mul(g, ggml_tanh(g, m[5]), unary(*this, ctx, "norm_post_ffn", f))); // [H, N, B]
}

} // namespace LingBotVideo
