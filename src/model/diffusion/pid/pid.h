// Blocks of the pixel-space diffusion transformers (Iris-3B and PiD): a patch
// embedder, a timestep embedder, a gated feed-forward, a rotary self-attention, a pixel-token embedder
// that adds absolute pixel positions and regroups the pixels patch by patch,
// and a final layer. Every size comes from the caller; every RMS norm has
// epsilon 1e-6. Shapes in the tensor library's order (first extent fastest).
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"

namespace Pid {

// "proj" (in -> out, bias per the argument), then "norm" (RMS) when built with it.
class PatchTokenEmbedder : public GGMLBlock {
public:
    bool use_norm;

    PatchTokenEmbedder(int64_t in, int64_t out, bool use_norm, bool bias);

    // x [in, len, N] -> [out, len, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The sinusoid of the timestep with maximum period 10 (cos half first),
// "mlp.0", SiLU, "mlp.2"; both weights are kept in F32.
class PixelDiTTimestepEmbedder : public GGMLBlock {
public:
    int frequency_width;

    PixelDiTTimestepEmbedder(int64_t hidden, int frequency_width);

    // timesteps [N] -> [hidden, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps);
};

// "w2"(SiLU("w1"(x)) · "w3"(x)), no biases.
class FeedForward : public GGMLBlock {
public:
    FeedForward(int64_t dim, int64_t hidden);

    // x [dim, ...] -> [dim, ...]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Per pixel "proj" (C -> d, with bias) plus the absolute position table, then
// the pixels cut into patches: each patch a sequence of p² pixel tokens in
// row-major order.
class PixelTokenEmbedder : public GGMLBlock {
public:
    PixelTokenEmbedder(int64_t channels, int64_t pixel_dim);

    // image [W, H, C, N], positions [d, H·W, 1] (pixel row·W + column)
    // -> [d, p², (H/p)·(W/p)·N], patches row-major, batch outermost.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image, int patch_size, ggml_tensor* positions);
};

// Self-attention with rotary positions: "qkv" (dim -> 3·dim, no bias; thirds
// q, k, v), with q/k norms the per-head RMS norms "q_norm" and "k_norm", and
// "proj" (with bias). kv_scale scales keys and values inside half-precision
// attention (and the output back), leaving the result plain attention.
class SelfAttention : public GGMLBlock {
public:
    int64_t dim;
    int64_t num_heads;
    bool    qk_norm;
    float   kv_scale;

    SelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float kv_scale);

    // x [dim, len, N], table [2, 2, dim/num_heads/2, len] or null, mask
    // [len, len] (added to the scores) or null -> [dim, len, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table, ggml_tensor* mask = nullptr);
};

// "norm" (RMS), then "linear" (dim -> out, with bias).
class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t dim, int64_t out);

    // x [dim, ...] -> [out, ...]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

} // namespace Pid
