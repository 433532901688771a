// The blocks of the Anima main network: patch and timestep embedders, the
// transformer block with its three low-rank adaptive norms, the feed-forward
// and the final layer. Their forward passes come with the network's.
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"

namespace Anima {

// "proj.1": in -> out, no bias.
class XEmbedder : public GGMLBlock {
public:
    XEmbedder(int64_t in_dim, int64_t out_dim);
};

// "1.linear_1": width -> width, "1.linear_2": width -> output, no biases.
class TimestepEmbedder : public GGMLBlock {
public:
    TimestepEmbedder(int64_t width, int64_t output_dim);
};

// A weightless layer norm and a low-rank projection "1" (D -> rank), "2"
// (rank -> 3·D) to shift, scale and gate.
class AdaLayerNormZero : public GGMLBlock {
public:
    int64_t hidden_size;

    AdaLayerNormZero(int64_t hidden_size, int64_t rank);
};

// As AdaLayerNormZero without the gate: "2" gives 2·D.
class AdaLayerNorm : public GGMLBlock {
public:
    int64_t hidden_size;

    AdaLayerNorm(int64_t hidden_size, int64_t rank);
};

// "layer1": D -> hidden, "layer2": hidden -> D, no biases.
class AnimaMLP : public GGMLBlock {
public:
    AnimaMLP(int64_t dim, int64_t hidden_dim);
};

class TransformerBlock : public GGMLBlock {
public:
    TransformerBlock(int64_t hidden_size, int64_t context_dim, int64_t num_heads, int64_t head_dim, int64_t mlp_ratio,
                     int64_t rank);
};

// "adaln_modulation" AdaLayerNorm (D, 256), "linear": D -> p·p·Co.
class FinalLayer : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t patch_size;
    int64_t out_channels;

    FinalLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels);
};

} // namespace Anima
