// The latent feature network of the Mage diffusion decoder.

#include "model/vae/mage_flow/mage_flow_vae_latent_decoder.h"

#include <memory>
#include <string>

#include "model/vae/latent_patch.h"

namespace MageFlowVAE {

namespace {

// The name must belong to a block stored as a GroupNorm: at() throws for a missing name, but the
// cast itself is unchecked.
ggml_tensor* group_norm(GGMLBlock& block, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<GroupNorm>(block.blocks.at(name))->forward(ctx, x);
}

// Stride 1 with padding 1 keeps the map size (W + 2 - 3 + 1 = W), which the residual sums in this
// network rely on.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
}

// [W', H', C, N] with W', H' multiples of s -> one token sequence per window
// and item: [C, s·s, windows·N]. In a window, cell (px, py) is token py·s + px;
// windows run row by row.
ggml_tensor* window_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int s) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t C = x->ne[2], N = x->ne[3];
    // Windows per item. The divisions are exact because callers pad first: a 24 x 16 map with s =
    // 8 gives 3 · 2 = 6.
    const int64_t L = (x->ne[0] / s) * (x->ne[1] / s);
    x = ::patchify(ctx, x, s);                                           // [nw, nh, C·s·s, N]
    x = ggml_reshape_4d(g, x, L, int64_t(s) * s, C, N);                // [L, s·s, C, N]
    // The permutation alone only changes strides, so the copy is needed before the reshape below,
    // which requires contiguous data.
    x = ggml_cont(g, ggml_ext_torch_permute(ctx, x, 2, 1, 0, 3));     // [C, s·s, L, N]
    // Windows and items share the last axis, which attention treats as its batch, so no token sees
    // another window or item.
    return ggml_reshape_3d(g, x, C, int64_t(s) * s, L * N);
}

// The inverse of window_tokens for a map of nw x nh windows.
ggml_tensor* window_map(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t nw, int64_t nh, int s) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t C = x->ne[0];
    // Undoes the L · N merge: 12 sequences on a 3 x 2 window map mean N = 2.
    const int64_t N = x->ne[2] / (nw * nh);
    x = ggml_reshape_4d(g, x, C, int64_t(s) * s, nw * nh, N);
    // Swapping axes 0 and 2 is its own inverse, hence the same permutation as in window_tokens.
    x = ggml_cont(g, ggml_ext_torch_permute(ctx, x, 2, 1, 0, 3));     // [L, s·s, C, N]
    x = ggml_reshape_4d(g, x, nw, nh, C * s * s, N);
    return ::unpatchify(ctx, x, s);                                     // [nw·s, nh·s, C, N]
}

} // namespace

ggml_tensor* replicate_pad_right_bottom(GGMLRunnerContext* ctx, ggml_tensor* x, int pad_w, int pad_h) {
    ggml_context* g = ctx->ggml_ctx;
    if (pad_w > 0) {
        ggml_tensor* last = ggml_ext_slice(ctx, x, 0, x->ne[0] - 1, x->ne[0]); // [1, H, C, N]
        x = ggml_concat(g, x, ggml_ext_repeat_4d(ctx, last, pad_w, x->ne[1], x->ne[2], x->ne[3]), 0);
    }
    if (pad_h > 0) {
        ggml_tensor* last = ggml_ext_slice(ctx, x, 1, x->ne[1] - 1, x->ne[1]); // [W', 1, C, N]
        // x->ne[0] is read after the width step, so the repeated row is already W' wide and both
        // concat inputs agree.
        x = ggml_concat(g, x, ggml_ext_repeat_4d(ctx, last, x->ne[0], pad_h, x->ne[2], x->ne[3]), 1);
    }
    return x;
}

// ---- MageResnetBlock ---------------------------------------------------------------------

MageResnetBlock::MageResnetBlock(int64_t channels) : channels(channels) {
    blocks["norm1"] = std::make_shared<GroupNorm32>(channels);
    blocks["conv1"] = conv3x3(channels, channels);
    blocks["norm2"] = std::make_shared<GroupNorm32>(channels);
    blocks["conv2"] = conv3x3(channels, channels);
}

ggml_tensor* MageResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  y = unary(*this, ctx, "conv1", ggml_silu(g, group_norm(*this, "norm1", ctx, x)));
    y               = unary(*this, ctx, "conv2", ggml_silu(g, group_norm(*this, "norm2", ctx, y)));
    // The sum needs equal shapes, which holds because both convolutions keep the channel count and
    // the map size.
    return ggml_add(g, x, y);
}

// ---- MageAttnBlock -----------------------------------------------------------------------

MageAttnBlock::MageAttnBlock(int64_t channels, int window) : channels(channels), window(window) {
    // forward divides by the window and takes remainders of it, so zero must be stopped here.
    GGML_ASSERT(window > 0);
    blocks["norm"] = std::make_shared<GroupNorm32>(channels);
    for (const char* name : {"q", "k", "v", "proj_out"}) {
        blocks[name] = std::make_shared<Conv2d>(channels, channels, std::pair{1, 1});
    }
}

ggml_tensor* MageAttnBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int     s = window;
    const int64_t W = x->ne[0], H = x->ne[1];
    // The outer remainder turns a full window of padding into none. With s = 8, W = 20 gives (8 -
    // 4) % 8 = 4, and W = 16 gives 8 % 8 = 0.
    const int     pad_w = static_cast<int>((s - W % s) % s);
    const int     pad_h = static_cast<int>((s - H % s) % s);
    const int64_t nw = (W + pad_w) / s, nh = (H + pad_h) / s;

    ggml_tensor* n = group_norm(*this, "norm", ctx, x);
    ggml_tensor* qkv[3];
    const char*  names[3] = {"q", "k", "v"};
    for (int i = 0; i < 3; ++i) {
        // Padding comes after the norm and the 1x1 projection. The repeated cells therefore stay
        // out of the norm's statistics, and the projection, working cell by cell, gives the same
        // values as if they had been padded before it.
        ggml_tensor* t = replicate_pad_right_bottom(ctx, unary(*this, ctx, names[i], n), pad_w, pad_h); // [W', H', C, N]
        qkv[i]         = window_tokens(ctx, t, s); // [C, s·s, nw·nh·N]
    }
    // One head and no mask: repeated border cells take part as keys like the real ones.
    ggml_tensor* o = ggml_ext_attention_ext(ctx, qkv[0], qkv[1], qkv[2], 1, nullptr, false,
                                            ctx->flash_attn_enabled); // [C, s·s, nw·nh·N]
    o              = window_map(ctx, o, nw, nh, s);                   // [W', H', C, N]
    // Padding was added at the bottom and right only, so keeping the first H rows and W columns
    // restores the original cells. x was never padded, and the final sum needs its size.
    if (pad_h > 0) {
        o = ggml_ext_slice(ctx, o, 1, 0, H);
    }
    if (pad_w > 0) {
        o = ggml_ext_slice(ctx, o, 0, 0, W);
    }
    return ggml_add(ctx->ggml_ctx, x, unary(*this, ctx, "proj_out", o));
}

// ---- Decoder -----------------------------------------------------------------------------

Decoder::Decoder(const MageFlowVAEConfig& config) : latent_channels_(config.latent_channels) {
    const int64_t hidden = config.hidden_channels;
    blocks["conv_in"]    = conv3x3(config.latent_channels, hidden);
    blocks["block.0"]    = std::make_shared<MageResnetBlock>(hidden);
    blocks["block.1"]    = std::make_shared<MageAttnBlock>(hidden, config.window);
    blocks["block.2"]    = std::make_shared<MageResnetBlock>(hidden);
    blocks["block.3"]    = std::make_shared<MageAttnBlock>(hidden, config.window);
    blocks["block.4"]    = std::make_shared<MageResnetBlock>(hidden);
    blocks["norm_out"]   = std::make_shared<GroupNorm32>(hidden);
    blocks["conv_out"]   = conv3x3(hidden, hidden);
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    // A latent with another channel count stops here rather than inside the first convolution.
    GGML_ASSERT(z->ne[2] == latent_channels_);
    ggml_tensor* y = unary(*this, ctx, "conv_in", z); // [w, h, hidden, N]
    // The count and the names must match the constructor, which alternates residual and attention
    // blocks, all of width hidden.
    for (int i = 0; i < 5; ++i) {
        y = unary(*this, ctx, "block." + std::to_string(i), y);
    }
    y = ggml_silu(ctx->ggml_ctx, group_norm(*this, "norm_out", ctx, y));
    return unary(*this, ctx, "conv_out", y);
}

} // namespace MageFlowVAE
