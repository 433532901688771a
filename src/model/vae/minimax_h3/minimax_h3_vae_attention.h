// Attention of the ZoduRuv-U3 video autoencoder's transformer decoder.
//
// Decoder sequence rows for a latent of W x H x T (t = W*H tokens a frame):
// frame tokens first, the token of frame f, row y, column x at (f*H + y)*W + x;
// then the register tokens (5 per chunk of 5 frames for the windowed decoder,
// register r of chunk c at W*H*T + 5c + r; 5 in all for the full-attention one).
//
// The windowed decoder attends inside windows of 5 frames x 16 x 16 tokens, on
// an aligned grid or on one shifted by 2 frames and 8 positions. A window sees
// its own tokens and the registers of every chunk it touches; the registers of a
// chunk see the whole chunk. `SolAttentionPlan` lists on the host which rows go
// where; the graph evaluates it one chunk ("block") at a time, projecting each
// block once and reusing the previous block's projections for windows that
// reach back into it.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"
#include "model/vae/minimax_h3/minimax_h3_vae_config.h"

namespace MiniMaxH3VAE {

constexpr int64_t kRegisters    = 5;  // register tokens per chunk
constexpr int64_t kChunkFrames  = 5;  // latent frames per chunk and per window
constexpr int64_t kWindowSide   = 16; // window width and height in latent positions
constexpr int64_t kHeadDim      = 64;
constexpr int     kRopeAxisFreq = 8; // frequencies per rotary axis

class SolAttentionPlan {
public:
    // One group of attention problems of equal shape (n_win windows, or the
    // register problem). Index lists of window k sit at position k of axis 1.
    template <typename Index>
    struct Batch {
        Index output_rows;     // [L, n_win] or [5]: sequence rows written
        Index query_rows;      // [Lq, n_win] or [5]: local indices of this block's queries
        Index kv_rows;         // [Lk, n_win]; empty: every token of the block
        Index prev_query_rows; // [Lq', n_win] or empty: queries of the previous block, first
        Index prev_kv_rows;    // [Lk', n_win] or empty: keys/values of the previous block, first
    };

    // One chunk of frames: its token rows (frame tokens ascending, then its 5
    // registers; position = local index) and its batches in evaluation order.
    template <typename Index>
    struct Block {
        Index                     tokens;
        std::vector<Batch<Index>> batches;
    };

    struct Inputs {
        std::vector<Block<ggml_tensor*>> blocks;
        ggml_tensor*                     row_index = nullptr; // I32 0, 1, 2, ... set by the caller

        // x [C, N], rope [2, 2, F, N]; project(x rows [C, n], rope rows [2, 2, F, n])
        // returns (q, k, v), each [C, n]. Result [C, N], every row written once.
        template <typename Project>
        ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rope, int64_t heads,
                             Project&& project) const;
    };

    SolAttentionPlan(int64_t W, int64_t H, int64_t T, bool shifted);

    // `make_input` turns a host index tensor into an I32 graph input.
    template <typename MakeInput>
    Inputs bind(MakeInput&& make_input) const;

    const std::vector<Block<vx::Tensor<int>>>& blocks() const { return blocks_; }

private:
    std::vector<Block<vx::Tensor<int>>> blocks_;
};

// Rows `rows` (I32, any shape, read flat) of x [C, N] -> [C, rows...] as 3-D [C, ne0, ne1].
ggml_tensor* gather_rows(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rows);
// x with the rows `rows` (read flat) replaced by `src` viewed [C, rows]; expanded
// into the context's graph at once when there is one.
ggml_tensor* scatter_rows(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* rows);
// Attention of q [C, Lq, n], k and v [C, Lk, n] over `heads` heads, no mask.
ggml_tensor* window_attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads);

template <typename MakeInput>
SolAttentionPlan::Inputs SolAttentionPlan::bind(MakeInput&& make_input) const {
    auto input = [&](const vx::Tensor<int>& t) -> ggml_tensor* {
        GGML_ASSERT(t.dim() > 0 && t.dim() <= 5 && "tensor.dim() > 0 && tensor.dim() <= 5");
        return make_input(t);
    };
    auto optional = [&](const vx::Tensor<int>& t) -> ggml_tensor* { return t.empty() ? nullptr : input(t); };
    Inputs out;
    for (const Block<vx::Tensor<int>>& block : blocks_) {
        Block<ggml_tensor*> b;
        b.tokens = input(block.tokens);
        for (const Batch<vx::Tensor<int>>& batch : block.batches) {
            b.batches.push_back({input(batch.output_rows), input(batch.query_rows), optional(batch.kv_rows),
                                 optional(batch.prev_query_rows), optional(batch.prev_kv_rows)});
        }
        out.blocks.push_back(std::move(b));
    }
    return out;
}

template <typename Project>
ggml_tensor* SolAttentionPlan::Inputs::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rope,
                                               int64_t heads, Project&& project) const {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t C   = x->ne[0];
    const int64_t F   = rope->ne[2];
    ggml_tensor*  out = ggml_new_tensor_2d(g, GGML_TYPE_F32, C, x->ne[1]);
    ggml_tensor*  table = ggml_reshape_2d(g, rope, 4 * F, rope->ne[3]); // [4F, N]

    ggml_tensor* prev_q = nullptr;
    ggml_tensor* prev_k = nullptr;
    ggml_tensor* prev_v = nullptr;
    for (const Block<ggml_tensor*>& block : blocks) {
        const int64_t n   = block.tokens->ne[0];
        ggml_tensor*  x_b = ggml_get_rows(g, x, block.tokens);                                     // [C, n]
        ggml_tensor*  r_b = ggml_reshape_4d(g, ggml_get_rows(g, table, block.tokens), 2, 2, F, n); // [2, 2, F, n]
        auto [q, k, v]    = project(x_b, r_b);

        // This block's rows `own` (all when null), after the previous block's rows `prev`.
        auto take = [&](ggml_tensor* all, ggml_tensor* own, ggml_tensor* prev_all, ggml_tensor* prev) {
            ggml_tensor* t = own != nullptr ? gather_rows(ctx, all, own) : ggml_reshape_3d(g, all, C, n, 1);
            if (prev != nullptr) {
                GGML_ASSERT(prev_all != nullptr);
                t = ggml_concat(g, gather_rows(ctx, prev_all, prev), t, 1);
            }
            return t; // [C, L, n_win]
        };
        for (const Batch<ggml_tensor*>& batch : block.batches) {
            ggml_tensor* Q = take(q, batch.query_rows, prev_q, batch.prev_query_rows);
            ggml_tensor* K = take(k, batch.kv_rows, prev_k, batch.prev_kv_rows);
            ggml_tensor* V = take(v, batch.kv_rows, prev_v, batch.prev_kv_rows);
            ggml_tensor* A = window_attention(ctx, Q, K, V, heads); // [C, L, n_win]
            out            = scatter_rows(ctx, out, A, batch.output_rows);
        }
        prev_q = q;
        prev_k = k;
        prev_v = v;
    }
    return out;
}

// x [D, heads, n] with its first 2F channels of each head rotated by
// rope [2, 2, F, n]; result [D, n, heads] (tokens before heads).
ggml_tensor* apply_partial_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rope);

// Rotary table [2, 2, F, W*H*T + registers] of a decoder sequence (F = 24, or 16
// for the 2-D image variant); `shifted` gives the shifted window grid's offsets.
vx::Tensor<float> build_rope(const MiniMaxH3VAEConfig& config, int64_t W, int64_t H, int64_t T, bool shifted);

class DecoderAttention : public GGMLBlock {
public:
    explicit DecoderAttention(int64_t dim);

    // x [dim, N]; `norm` is the block's pre-attention norm; windowed through
    // `inputs` when given, else full attention. Result [dim, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rope, RMSNorm* norm,
                         const SolAttentionPlan::Inputs* inputs);

    // Normalised x [dim, n] -> q, k [64, n, heads] (rotated), v [64, heads, n].
    std::tuple<ggml_tensor*, ggml_tensor*, ggml_tensor*> project(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                 ggml_tensor* rope);
    std::tuple<ggml_tensor*, ggml_tensor*, ggml_tensor*> project_sol(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                     ggml_tensor* rope);

    int64_t dim;
    int64_t heads;

private:
    // q, k, v [64, heads, n] of to_qkv(x), q and k RMS-normalised per head.
    std::tuple<ggml_tensor*, ggml_tensor*, ggml_tensor*> split_qkv(GGMLRunnerContext* ctx, ggml_tensor* x);
};

} // namespace MiniMaxH3VAE
