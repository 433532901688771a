// The blocks of the Ernie Image transformer: the single-stream block whose
// modulation comes from outside (one set shared by every block), its
// attention with per-head RMS norms and rotate-half rotation, its gated
// feed-forward, and the modulated output norm.
// Shapes in the tensor library's order: tokens [D, S, B], heads [d, H, S, B].
#pragma once

#include <array>
#include <cstdint>

#include "model/common/ggml_block.h"

namespace ErnieImage {

// x [d, H, S, B] rotated by pe [r, 1, S, 2] (plane 0 cosines, plane 1 sines,
// r <= d): the first r values of each head as x·cos + rotate_half(x)·sin,
// with rotate_half(x) = (-x[r/2 .. r), x[0 .. r/2)); the rest pass through.
ggml_tensor* apply_rotary_emb(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

// timesteps [B] -> [dim, B] (dim even): sin(t·ω_j) for j < dim / 2, then
// cos(t·ω_j), with ω_j = 10000^(-j / (dim / 2)).
ggml_tensor* timestep_sinusoid(GGMLRunnerContext* ctx, ggml_tensor* timesteps, int64_t dim);

class ErnieImageAttention : public GGMLBlock {
public:
    int64_t num_heads;
    int64_t head_dim;

    ErnieImageAttention(int64_t dim, int64_t num_heads, int64_t head_dim, float eps);

    // x [D, S, B], pe [r, 1, S, 2], mask additive or null -> [D, S, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask = nullptr);
};

// "linear_fc2"(GELU("gate_proj"(x)) ⊙ "up_proj"(x)), no biases.
class ErnieImageFeedForward : public GGMLBlock {
public:
    ErnieImageFeedForward(int64_t dim, int64_t ffn_dim);

    // x [D, S, B] -> [D, S, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The six modulation vectors every block reads, each [D, 1, B]: shift, scale
// and gate before the attention, then before the feed-forward.
using Modulation = std::array<ggml_tensor*, 6>;

class ErnieImageSharedAdaLNBlock : public GGMLBlock {
public:
    ErnieImageSharedAdaLNBlock(int64_t dim, int64_t num_heads, int64_t ffn_dim, float eps);

    // x [D, S, B] -> [D, S, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const Modulation& mods,
                         ggml_tensor* mask = nullptr);
};

// A weightless layer norm modulated by the scale and shift "linear"(c) gives.
class ErnieImageAdaLNContinuous : public GGMLBlock {
public:
    float eps;

    ErnieImageAdaLNContinuous(int64_t dim, float eps);

    // x [D, S, B], c [D, B] -> [D, S, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

} // namespace ErnieImage
