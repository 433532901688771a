// The blocks of the Anima main network: patch and timestep embedders, the
// transformer block with its three low-rank adaptive norms, the feed-forward
// and the final layer.
// Shapes in the tensor library's order: tokens [D, L, B], per-step vectors [W, B].
#pragma once

#include <cstdint>
#include <utility>

#include "model/common/ggml_block.h"

namespace Anima {

// "proj.1": in -> out, no bias.
class XEmbedder : public GGMLBlock {
public:
    XEmbedder(int64_t in_dim, int64_t out_dim);

    // [in, L, B] -> [out, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "1.linear_1": width -> width, "1.linear_2": width -> output, no biases.
class TimestepEmbedder : public GGMLBlock {
public:
    TimestepEmbedder(int64_t width, int64_t output_dim);

    // Sinusoidal embedding [width, B] -> [output, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

// A weightless layer norm and a low-rank projection "1" (D -> rank), "2"
// (rank -> 3·D) to shift, scale and gate.
class AdaLayerNormZero : public GGMLBlock {
public:
    int64_t hidden_size;

    AdaLayerNormZero(int64_t hidden_size, int64_t rank);

    // x [D, L, B], e [D, B], temb [3·D, B] or null -> (normalised x shifted
    // and scaled [D, L, B], gate [D, B]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e,
                                                  ggml_tensor* temb);
};

// As AdaLayerNormZero without the gate: "2" gives 2·D.
class AdaLayerNorm : public GGMLBlock {
public:
    int64_t hidden_size;

    AdaLayerNorm(int64_t hidden_size, int64_t rank);

    // x [D, L, B], e [D, B], temb [>= 2·D, B] or null (its first 2·D entries
    // are added) -> [D, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e, ggml_tensor* temb);
};

// "layer1": D -> hidden, "layer2": hidden -> D, no biases.
class AnimaMLP : public GGMLBlock {
public:
    AnimaMLP(int64_t dim, int64_t hidden_dim);

    // [D, L, B] -> [D, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TransformerBlock : public GGMLBlock {
public:
    TransformerBlock(int64_t hidden_size, int64_t context_dim, int64_t num_heads, int64_t head_dim, int64_t mlp_ratio,
                     int64_t rank);

    // Gated self-attention (rotated by image_pe), cross-attention to the
    // context (to x itself without one) and feed-forward.
    // x [D, L, B], context [context_dim, K, B] or null, e [D, B], temb [3·D, B],
    // image_pe [2, 2, R, L] -> [D, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* e,
                         ggml_tensor* temb, ggml_tensor* image_pe);
};

// "adaln_modulation" AdaLayerNorm (D, 256), "linear": D -> p·p·Co.
class FinalLayer : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t patch_size;
    int64_t out_channels;

    FinalLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels);

    // x [D, L, B], e [D, B], temb [3·D, B] -> [p·p·Co, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e, ggml_tensor* temb);
};

} // namespace Anima
