// Blocks of the LingBot Video transformer: the text embedder, the attention
// over the joined video and text tokens, the dense feed-forward and the block
// with its learned modulation table. Shapes in the tensor library's order:
// tokens [C, N, B], heads [D, heads, N, B].
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/lingbot_video/lingbot_video_config.h"

namespace LingBotVideo {

// The dense SwiGLU feed-forward: "down_proj"(silu("gate_proj"(x)) ⊙ "up_proj"(x)),
// no biases.
class LingBotVideoMLP : public UnaryBlock {
public:
    LingBotVideoMLP(int64_t dim, int64_t inner);

    // x [dim, ...] -> [dim, ...].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "linear_2"(silu("linear_1"("norm"(hidden states)))).
class LingBotVideoTextEmbedder : public GGMLBlock {
public:
    LingBotVideoTextEmbedder(int64_t text_dim, int64_t hidden, float eps);

    // context [text_dim, L, B] -> [hidden, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* context);
};

// Self-attention with per-head RMS norms on queries and keys and the rotary
// table applied to adjacent pairs.
class LingBotVideoAttention : public GGMLBlock {
public:
    int64_t heads;
    int64_t head_width; // dim / heads (0 without heads)

    LingBotVideoAttention(int64_t dim, int64_t heads, bool qkv_bias, bool out_bias, float eps);

    // x [dim, N, B], pe [2, 2, R, N] (R <= head_width / 2), mask additive or
    // null -> [dim, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask = nullptr);
};

// One block: RMS norms before and after each sub-layer, modulation from the
// timestep plus the block's own "scale_shift_table", tanh gates on both
// residual branches; the feed-forward dense or the sparse mixture of experts.
class LingBotVideoBlock : public GGMLBlock {
public:
    int64_t hidden_size;

    LingBotVideoBlock(const LingBotVideoConfig& config, bool sparse);

    // "scale_shift_table" [6·hidden, 1], F32.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [H, N, B], t_mod [6H, N, B] -> [H, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t_mod, ggml_tensor* pe,
                         ggml_tensor* mask = nullptr);
};

} // namespace LingBotVideo
