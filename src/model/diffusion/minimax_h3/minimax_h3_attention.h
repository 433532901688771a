// The ZoduRuv-U3 attention: full self-attention over one sequence with
// per-head RMS norms on queries and keys and an optional rotary table. Every
// projection is either one dense matrix or a low-rank pair ("down" then
// "up"), as the checkpoint stores it. The attention bounds its own memory:
// the query, key and value projections run in token chunks when one chunk
// would not fit into a buffer of the back-end, and the heads are attended in
// groups whose query data stays within a budget.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/minimax_h3/minimax_h3_config.h"

namespace MiniMaxH3 {

// "down" (in -> rank) then "up" (rank -> out), no biases; both children get
// the same accumulation switch and range scale.
class LowRankLinear : public UnaryBlock {
public:
    LowRankLinear(int64_t in, int64_t rank, int64_t out, bool force_prec_f32, float scale);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The child Linear called `name` ("down" or "up"); null when there is none.
    std::shared_ptr<Linear> part(const std::string& name) const;
};

// A dense Linear (in -> out, no bias) when rank <= 0, else a LowRankLinear.
std::shared_ptr<UnaryBlock> make_linear(int64_t in, int64_t out, int64_t rank, bool force_prec_f32, float scale);

class Attention : public GGMLBlock {
public:
    // q, k, v: each [D, H, N, B].
    struct QKV {
        ggml_tensor* q = nullptr;
        ggml_tensor* k = nullptr;
        ggml_tensor* v = nullptr;
    };
    // Applied to a segment (or a chunk of it) with the segment's index before projection.
    using SegmentFn = std::function<ggml_tensor*(ggml_tensor* x, size_t segment)>;

    int64_t heads;
    int64_t head_dim;
    float chunk_budget = 2.0f; // GiB of query data per head group; <= 0: no grouping
    bool separate_projections;

    Attention(int64_t dim, int64_t heads, int64_t head_dim, float eps, const LowRankShape& shape);

    // x [dim, N, ...] -> [dim, N, ...]; no callback.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rope = nullptr);

    // segments [dim, n_i, ...] -> q, k, v over N = sum n_i tokens in segment order.
    QKV project_qkv(GGMLRunnerContext* ctx, const std::vector<ggml_tensor*>& segments,
                    const SegmentFn& callback = nullptr);
    // x [dim, n, ...] -> [3·H·D, n, ...]: per token its queries, keys, values.
    ggml_tensor* project_packed_qkv(GGMLRunnerContext* ctx, ggml_tensor* x);
    // Views of packed [3·H·D, n, a, b] as q, k, v [D, H, n, a·b]; no copy.
    QKV split_qkv(GGMLRunnerContext* ctx, ggml_tensor* packed);
    // -> [H·D, N, B], the heads attended in groups under the budget.
    ggml_tensor* attend(GGMLRunnerContext* ctx, const QKV& qkv, ggml_tensor* rope);
    // -> [h·D, N, B] for the h heads of the views handed in.
    ggml_tensor* attend_heads(GGMLRunnerContext* ctx, const QKV& qkv, ggml_tensor* rope);
    ggml_tensor* project_output(GGMLRunnerContext* ctx, ggml_tensor* x);
};

} // namespace MiniMaxH3
