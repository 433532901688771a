// The HiDream O1 blocks that connect pixels and timesteps to the language
// model's width and back: the timestep embedder, the two-step linear patch
// embedding and the output projection.
// Shapes in the tensor library's order: tokens [C, L, N].
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"

namespace HiDreamO1 {

// "mlp.2"(SiLU("mlp.0"(sinusoid(1000·t)))), a 256-wide sinusoid.
class TimestepEmbedder : public GGMLBlock {
public:
    static constexpr int64_t FREQUENCY_WIDTH = 256;

    explicit TimestepEmbedder(int64_t hidden);

    // timesteps [N] -> [hidden, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps);
};

// "proj2"("proj1"(x)): a linear bottleneck without an activation.
class BottleneckPatchEmbed : public GGMLBlock {
public:
    BottleneckPatchEmbed(int64_t in, int64_t bottleneck, int64_t out);

    // patches [in, n, N] -> [out, n, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* patches);
};

// "linear"(x): no norm and no modulation.
class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t in, int64_t out);

    // x [in, n, N] -> [out, n, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

} // namespace HiDreamO1
