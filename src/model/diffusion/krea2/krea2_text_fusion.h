// The Krea2 text path: for every prompt token the conditioner hands over K
// hidden layers of its LLM side by side; the text-fusion transformer merges
// them into one vector per token (attention across the K layer states of each
// token, a learned mix of the layers, then attention across the tokens), and
// the text MLP lifts the fused tokens to the model width. No rotary table and
// no mask anywhere. D = text_dim, K = text_layers, F = features.
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"
#include "model/diffusion/krea2/krea2_config.h"

namespace Krea2 {

// x + attn(prenorm(x)), then x + mlp(postnorm(x)).
class KreaTextFusionBlock : public UnaryBlock {
public:
    KreaTextFusionBlock(int64_t width, int64_t heads, int64_t kv_heads, int64_t mlp_ratio, float eps);

    // x [width, L, M] -> [width, L, M]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "layerwise_blocks.0", "layerwise_blocks.1" across the layers of each token;
// "projector" (K -> 1, no bias) mixing the layers; "refiner_blocks.0",
// "refiner_blocks.1" across the tokens.
class KreaTextFusionTransformer : public UnaryBlock {
public:
    Krea2Config config;

    explicit KreaTextFusionTransformer(const Krea2Config& config);

    // text [D·K, T, N], each token's K layer states one after the other
    // (the first D channels are the first layer) -> [D, T, N]. A text of
    // another width throws a runtime error, so an evaluation that builds
    // this graph fails.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* text) override;
};

// "3"(GELU("1"("0"(x)))): RMS norm, D -> F with bias, tanh-approximated
// GELU, F -> F with bias.
class KreaTextMLP : public UnaryBlock {
public:
    explicit KreaTextMLP(const Krea2Config& config);

    // x [D, T, N] -> [F, T, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

} // namespace Krea2
