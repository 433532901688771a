// The dual timestep embedding of SeFi-Image: a semantic and a texture
// timestep, each embedded by its own two-layer embedder, side by side.
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"

namespace SefiImage {

// "linear_2"(silu("linear_1"(x))), no biases.
class SefiTimestepEmbedding : public GGMLBlock {
public:
    SefiTimestepEmbedding(int64_t in_dim, int64_t dim);

    // x [in, N] -> [dim, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "semantic_embedder" and "texture_embedder", each embedding_dim / 2 wide,
// over sinusoidal embeddings in_channels wide (cosines, then sines).
class SefiDualTimestepEmbeddings : public GGMLBlock {
public:
    int64_t in_channels = 256;

    // An odd embedding_dim (the model width, read from the model file) is a
    // construction error "embedding_dim % 2 == 0".
    SefiDualTimestepEmbeddings(int64_t in_channels, int64_t embedding_dim);

    // semantic and texture timesteps [N] -> [embedding_dim, N], the semantic half first.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* semantic_timesteps, ggml_tensor* texture_timesteps);
};

} // namespace SefiImage
