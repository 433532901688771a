/*
 * Builds the ggml graph that turns a latent into clamped pixels; nothing is computed until that
 * graph runs. Decoder::forward embeds each latent position as a token, appends the registers,
 * sends all rows through the blocks and unpatchifies the frame tokens. The windowed kind also cuts
 * its feed-forward and its pixel output into slices, each written into a preallocated tensor.
 * Those writes take their row numbers from the row index of the bound plans, so the index must be
 * filled before the graph runs and reach the highest row written.
 */
#include "model/vae/minimax_h3/minimax_h3_vae_decoder.h"

#include <algorithm>
#include <string>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/dit.h"

namespace MiniMaxH3VAE {

namespace {

constexpr int64_t kDecoderLatentChannels = 24;
constexpr int     kPatch          = 16;

// Rows [first, first + count) of the I32 row index.
ggml_tensor* index_slice(GGMLRunnerContext* ctx, ggml_tensor* row_index, int64_t first, int64_t count) {
    // The index holds 0, 1, 2, ..., so a view starting at entry `first` is itself the list of
    // consecutive rows to write. A view past its end would read foreign memory.
    GGML_ASSERT(row_index != nullptr && first + count <= row_index->ne[0]);
    return ggml_view_1d(ctx->ggml_ctx, row_index, count, first * row_index->nb[0]);
}

// Tokens [first, first + count) of x [C, M] as a view.
ggml_tensor* token_view(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t first, int64_t count) {
    return ggml_view_2d(ctx->ggml_ctx, x, x->ne[0], count, x->nb[1], first * x->nb[1]);
}

} // namespace

DecoderFeedForward::DecoderFeedForward(int64_t hidden) {
    // w1 yields twice the inner width because ggml_swiglu gates one half with the other, which
    // leaves 4 * hidden for w2.
    blocks["w1"] = std::make_shared<Linear>(hidden, 8 * hidden, true);
    blocks["w2"] = std::make_shared<Linear>(4 * hidden, hidden, true);
}

ggml_tensor* DecoderFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto w1 = std::dynamic_pointer_cast<Linear>(blocks["w1"]);
    auto w2 = std::dynamic_pointer_cast<Linear>(blocks["w2"]);
    return w2->forward(ctx, ggml_swiglu(ctx->ggml_ctx, w1->forward(ctx, x))); // [8h] -> [4h] -> [h]
}

DecoderBlock::DecoderBlock(int64_t hidden) : hidden(hidden) {
    blocks["norm1"] = std::make_shared<RMSNorm>(hidden, 1e-5f);
    blocks["attn"]  = std::make_shared<DecoderAttention>(hidden);
    blocks["norm2"] = std::make_shared<RMSNorm>(hidden, 1e-5f);
    blocks["ff"]    = std::make_shared<DecoderFeedForward>(hidden);
}

void DecoderBlock::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // One factor per channel; ggml_mul broadcasts it over all tokens.
    params["scale1"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
    params["scale2"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
}

ggml_tensor* DecoderBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rope,
                                   const SolAttentionPlan::Inputs* inputs, int64_t chunk) {
    ggml_context* g     = ctx->ggml_ctx;
    auto          norm1 = std::dynamic_pointer_cast<RMSNorm>(blocks["norm1"]);
    auto          norm2 = std::dynamic_pointer_cast<RMSNorm>(blocks["norm2"]);
    auto          attn  = std::dynamic_pointer_cast<DecoderAttention>(blocks["attn"]);
    auto          ff    = std::dynamic_pointer_cast<DecoderFeedForward>(blocks["ff"]);

    // The norm is passed along instead of being applied here, so x goes in unnormalised and the
    // same x serves as the residual below.
    ggml_tensor* a = attn->forward(ctx, x, rope, norm1.get(), inputs);
    ggml_tensor* h = ggml_add(g, x, ggml_mul(g, a, params["scale1"]));
    auto feed = [&](ggml_tensor* u) {
        return ggml_add(g, u, ggml_mul(g, ff->forward(ctx, norm2->forward(ctx, u)), params["scale2"]));
    };

    const int64_t M = h->ne[1];
    // Norm and feed-forward treat each token on its own, so slicing limits the size of
    // intermediates without changing values. With W = H = 16 and T = 7 the chunk is 261 and M is
    // 1792 + 10 = 1802: six slices of 261 tokens, then one of 236.
    if (chunk <= 0 || chunk >= M) {
        return feed(h);
    }
    GGML_ASSERT(inputs != nullptr);
    // Has no defined contents at first; the slices run from 0 to M without a gap, so every row
    // gets written.
    ggml_tensor* out = ggml_new_tensor_2d(g, h->type, hidden, M);
    for (int64_t m = 0; m < M; m += chunk) {
        const int64_t e = std::min(m + chunk, M);
        out             = ggml_set_rows(g, out, feed(token_view(ctx, h, m, e - m)),
                                        index_slice(ctx, inputs->row_index, m, e - m));
        // Expanding now puts this slice's nodes ahead of the next slice's, so its intermediate
        // buffers can be reused.
        if (ctx->graph != nullptr) {
            ggml_build_forward_expand(ctx->graph, out);
        }
    }
    return out;
}

Decoder::Decoder(const MiniMaxH3VAEConfig& config)
    : hidden_size(config.hidden_size), layers(config.layers), patch_size_t(config.patch_size_t), sol(config.sol) {
    blocks["x_embedder"] = std::make_shared<Linear>(kDecoderLatentChannels, hidden_size, true);
    for (int k = 0; k < layers; ++k) {
        blocks[block_name(k)] = std::make_shared<DecoderBlock>(hidden_size);
    }
    blocks["norm_out"] = std::make_shared<LayerNorm>(hidden_size, 1e-5f, true, true);
    // 768 is 3 colours * 16 * 16 pixels, for each of the patch_size_t frames a token decodes to.
    blocks["proj_out"] = std::make_shared<Linear>(hidden_size, 768 * patch_size_t, true, true);
}

std::string Decoder::block_name(int k) const {
    return (sol ? "blocks." : "transformer_blocks.") + std::to_string(k);
}

void Decoder::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // Only four rows are stored; forward appends a zero row to reach kRegisters.
    params["register_tokens"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden_size, 4);
    if (patch_size_t != 1 && !sol) {
        params["mask_token"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size); // loaded, not used
    }
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* rope, ggml_tensor* rope_shifted,
                              const SolInputsPair* inputs, ggml_tensor* image_mean, ggml_tensor* image_std) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = z->ne[0], H = z->ne[1], T = z->ne[2];
    GGML_ASSERT(z->ne[3] / kDecoderLatentChannels == 1 && "batch_size == 1");
    GGML_ASSERT(!sol || (rope_shifted != nullptr && inputs != nullptr));
    const int64_t N = W * H * T;

    // Channels move to the front so that each token is one row of 24 values; the copy is needed
    // because a permuted tensor is not contiguous and cannot be reshaped.
    ggml_tensor* tokens = ggml_cont(g, ggml_ext_torch_permute(ctx, z, 3, 0, 1, 2)); // [24, W, H, T]
    tokens              = ggml_reshape_3d(g, tokens, kDecoderLatentChannels, N, 1);
    auto embedder       = std::dynamic_pointer_cast<Linear>(blocks["x_embedder"]);
    ggml_tensor* x      = ggml_reshape_2d(g, embedder->forward(ctx, tokens), hidden_size, N); // [hidden, N]

    // Scaling one token by 0 gives a zero row of the right shape inside the graph, with no extra
    // input to fill.
    ggml_tensor* zero      = ggml_ext_scale(ctx, ggml_ext_slice(ctx, x, 1, 0, 1, true), 0.0f);
    ggml_tensor* registers = ggml_concat(g, params["register_tokens"], zero, 1); // [hidden, 5]
    const int64_t chunks   = (T + kChunkFrames - 1) / kChunkFrames;
    if (sol) {
        // Repeats the whole set of five, which puts register r of chunk c at row N + 5c + r, as
        // the plans expect. T = 7 gives 2 chunks and 10 registers.
        registers = ggml_repeat_4d(g, registers, hidden_size, kRegisters * chunks, 1, 1);
    }
    x = ggml_concat(g, x, registers, 1); // [hidden, N + registers]

    for (int k = 0; k < layers; ++k) {
        auto block = std::dynamic_pointer_cast<DecoderBlock>(blocks[block_name(k)]);
        if (sol) {
            // Table and plan must switch together: even blocks take the aligned pair, odd blocks
            // the shifted pair.
            x = block->forward(ctx, x, k % 2 == 1 ? rope_shifted : rope, &(*inputs)[k % 2], W * H + kRegisters);
        } else {
            x = block->forward(ctx, x, rope, nullptr, 0);
        }
        vx::ggml_graph_cut::mark_graph_cut(x, "minimax_h3_vae.decoder.blocks." + std::to_string(k), "hidden_states");
    }

    auto norm_out = std::dynamic_pointer_cast<LayerNorm>(blocks["norm_out"]);
    auto proj_out = std::dynamic_pointer_cast<Linear>(blocks["proj_out"]);
    auto to_pixels = [&](ggml_tensor* v) {
        return ggml_clamp(g, ggml_add(g, ggml_mul(g, v, image_std), image_mean), 0.0f, 1.0f);
    };
    const int p = patch_size_t;
    if (!sol) {
        ggml_tensor* y = proj_out->forward(ctx, norm_out->forward(ctx, x));
        // The registers sit after the N frame tokens and are cut off here. This path keeps all T *
        // p frames.
        y              = ggml_reshape_3d(g, ggml_ext_slice(ctx, y, 1, 0, N, true), y->ne[0], N, 1);
        return to_pixels(DiT::unpatchify_3d(ctx, y, T, H, W, p, kPatch, kPatch, true)); // [16W, 16H, T p, 3]
    }

    const int64_t channels = image_mean->ne[3];
    const int64_t frames   = decoded_frames(T, p);
    const int64_t plane    = kPatch * kPatch * W * H;
    // Each row is one frame of one colour, frame f of colour c at row c * frames + f, so the final
    // reshape needs no reordering. The row index must hold at least frames * channels entries.
    ggml_tensor*  out      = ggml_new_tensor_2d(g, GGML_TYPE_F32, plane, frames * channels);
    ggml_tensor*  rows     = (*inputs)[0].row_index;
    int64_t       o        = 0;
    for (int64_t a = 0; a < T; a += kChunkFrames) {
        const int64_t b = std::min(a + kChunkFrames, T);
        ggml_tensor*  y = token_view(ctx, x, a * W * H, (b - a) * W * H);
        y               = proj_out->forward(ctx, norm_out->forward(ctx, y));
        y               = ggml_reshape_3d(g, y, y->ne[0], (b - a) * W * H, 1);
        ggml_tensor* v  = DiT::unpatchify_3d(ctx, y, b - a, H, W, p, kPatch, kPatch, true); // [16W, 16H, (b-a) p, 3]
        // The first p - 1 frames of each chunk are dropped. For T = 7 and p = 4 the chunks give 20
        // - 3 = 17 and 8 - 3 = 5 frames, together the 22 of decoded_frames; with p = 1 nothing is
        // dropped.
        const int64_t U = v->ne[2] - (p - 1);
        v = ggml_view_4d(g, v, v->ne[0], v->ne[1], U, v->ne[3], v->nb[1], v->nb[2], v->nb[3], (p - 1) * v->nb[2]);
        v = to_pixels(v); // [16W, 16H, U, 3]
        // A chunk's frames are adjacent rows only within one colour, so each colour is written
        // separately. In the example above, the second chunk has o = 17 and its colour 1 goes to
        // rows 39 to 43.
        for (int64_t c = 0; c < channels; ++c) {
            ggml_tensor* plane_c =
                ggml_cont(g, ggml_view_3d(g, v, v->ne[0], v->ne[1], U, v->nb[1], v->nb[2], c * v->nb[3]));
            out = ggml_set_rows(g, out, ggml_reshape_2d(g, plane_c, plane, U),
                                index_slice(ctx, rows, o + c * frames, U));
        }
        if (ctx->graph != nullptr) {
            ggml_build_forward_expand(ctx->graph, out);
        }
        o += U;
    }
    return ggml_reshape_4d(g, out, kPatch * W, kPatch * H, frames, channels);
}

} // namespace MiniMaxH3VAE
