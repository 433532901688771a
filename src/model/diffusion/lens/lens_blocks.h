// The blocks of the Lens transformer: the timestep projection, the two-stream
// block whose image and text tokens keep their own weights and meet in one
// joint attention, its gated feed-forward, and the modulated output norm.
// Shapes in the tensor library's order: tokens [C, L, N], heads [D, h, L, N].
#pragma once

#include <cstdint>
#include <utility>

#include "model/common/ggml_block.h"

namespace Lens {

// The 256-wide sinusoid of the timesteps (times 1000) through "timestep_embedder".
class LensTimestepProjEmbeddings : public GGMLBlock {
public:
    explicit LensTimestepProjEmbeddings(int64_t dim);

    // timesteps [N] -> [dim, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps);
};

// "w2"(SiLU("w1"(x)) ⊙ "w3"(x)), no biases.
class LensGateMLP : public GGMLBlock {
public:
    LensGateMLP(int64_t dim, int64_t hidden_dim);

    // x [dim, L, N] -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Joint attention: each stream's fused qkv projection, per-head RMS norms on
// queries and keys, image tokens first in the joint sequence, adjacent-pair
// rotation by the table; outputs back through "to_out.0" (image) and
// "to_add_out" (text).
class LensJointAttention : public GGMLBlock {
public:
    int64_t head_dim;
    int64_t num_heads;

    LensJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, float eps);

    // img [dim, Li, N], txt [dim, Lt, N], table [2, 2, R, Li + Lt] (R <=
    // head_dim / 2), mask additive or null -> (image [dim, Li, N], text [dim, Lt, N]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* table, ggml_tensor* mask = nullptr);
};

// One two-stream block with six-way adaptive modulation per stream.
class LensTransformerBlock : public GGMLBlock {
public:
    LensTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps);

    // img [dim, Li, N], txt [dim, Lt, N], temb [dim, N] -> (img, txt), shapes kept.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* temb, ggml_tensor* table);
};

// A weightless layer norm modulated by the scale and shift "linear"(SiLU(temb)) gives.
class LensAdaLayerNormContinuous : public GGMLBlock {
public:
    int64_t dim;
    float   eps;

    LensAdaLayerNormContinuous(int64_t dim, float eps);

    // x [dim, L, N], temb [dim, N] -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb);
};

} // namespace Lens
