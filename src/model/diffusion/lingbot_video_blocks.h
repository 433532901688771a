// Blocks of the LingBot Video transformer.
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"

namespace LingBotVideo {

// The dense SwiGLU feed-forward: "down_proj"(silu("gate_proj"(x)) ⊙ "up_proj"(x)),
// no biases.
class LingBotVideoMLP : public UnaryBlock {
public:
    LingBotVideoMLP(int64_t dim, int64_t inner);

    // x [dim, ...] -> [dim, ...].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

} // namespace LingBotVideo
