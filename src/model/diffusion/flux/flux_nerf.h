// The pixel head of the pixel-space (Radiance) Chroma model: each patch's
// transformer output generates the weights of a small gated MLP that turns the
// patch's pixels, with fixed DCT position features, back into pixels.
// P pixels per patch, B patches over the whole batch, C pixel channels, F DCT
// features, D the head's width, S the transformer width; shapes in the tensor
// library's order.
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"
#include "model/diffusion/flux/flux_modulation.h"

namespace Flux {

// "embedder.0": Linear(C + f², D) over the pixel values followed by the DCT features.
class NerfEmbedder : public GGMLBlock {
public:
    NerfEmbedder(int64_t in_channels, int64_t hidden_size, int64_t max_freqs);

    // x [C, P, B], dct [F, P] -> [D, P, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* dct);
};

// "param_generator" makes three weight matrices per patch, each L2-normalised
// per output unit (so their scale has no effect); "norm" normalises the input;
// x + W3 · (silu(W1 · xn) · (W2 · xn)).
class NerfGLUBlock : public GGMLBlock {
public:
    int64_t mlp_ratio;

    NerfGLUBlock(int64_t transformer_width, int64_t hidden_size, int64_t mlp_ratio);

    // x [D, P, B], s [S, B] -> [D, P, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* s);
};

// "norm" over the channels, then "conv" (3 x 3, padding 1) to the output channels.
class NerfFinalLayerConv : public GGMLBlock {
public:
    NerfFinalLayerConv(int64_t hidden_size, int64_t out_channels);

    // image [W, H, D, N] -> [W, H, out_channels, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image);
};

} // namespace Flux
