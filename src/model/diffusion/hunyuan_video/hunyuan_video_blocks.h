// The input blocks of the Hunyuan Video transformer: the token refiner that
// turns text-encoder states into text tokens (a small stack of self-attention
// blocks gated by the timestep and the mean text state), and the glyph mapper
// that projects byte-level glyph-encoder states to the model width.
// Shapes in the tensor library's order: tokens [C, L, N], vectors [C, N].
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"

namespace HunyuanVideo {

// Self-attention ("self_attn.qkv", "self_attn.proj") and an MLP ("mlp.0",
// "mlp.2"), each behind a layer norm ("norm1", "norm2") and gated by
// "adaLN_modulation.1"(silu(c)); no q/k norm, no rotary positions.
class IndividualTokenRefinerBlock : public GGMLBlock {
public:
    int64_t heads;

    IndividualTokenRefinerBlock(int64_t heads, int64_t head_dim, int64_t mlp_ratio, bool qkv_bias);

    // x [w, L, N], c [w, N], mask additive or null -> [w, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c, ggml_tensor* mask);
};

// "blocks.0" .. "blocks.<depth-1>" applied in order.
class IndividualTokenRefiner : public GGMLBlock {
public:
    int depth;

    IndividualTokenRefiner(int64_t heads, int64_t head_dim, int depth, int64_t mlp_ratio, bool qkv_bias);

    // x [w, L, N], c [w, N] -> [w, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c, ggml_tensor* mask);
};

// "input_embedder" to the width w = heads x head_dim, then the refiner stack
// conditioned on "t_embedder"(timestep) + "c_embedder"(mean text state).
class TokenRefiner : public GGMLBlock {
public:
    TokenRefiner(int64_t in_dim, int64_t heads, int64_t head_dim, int depth, int64_t mlp_ratio, bool qkv_bias);

    // x [in, L, N], timesteps [N] -> [w, L, N]. The mean runs over all L
    // tokens, padding included, whatever the mask.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* mask);
};

// "fc3"(gelu("fc2"(gelu("fc1"("layernorm"(x)))))); the inner width is fixed.
class ByT5Mapper : public UnaryBlock {
public:
    static constexpr int64_t kInnerWidth = 2048;

    ByT5Mapper(int64_t in_dim, int64_t out_dim);

    // x [in, L, N] -> [out, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

} // namespace HunyuanVideo
