// Convolution blocks of the Mage autoencoder, shared by its encoder and its
// diffusion decoder: a per-pixel layer norm over channels, the timestep
// embedder, and the DiCo block (1x1 and depthwise 3x3 convolutions, channel
// attention, an expanding 1x1 branch) in its modulated form and in the plain
// form of the encoder's head. Feature maps are [W, H, C, N].
#pragma once

#include <cstdint>
#include <string>

#include "model/common/block_dit_embedders.h"
#include "model/common/ggml_block.h"

namespace MageFlowVAE {

// Layer normalisation over the C values of every pixel of [W, H, C, N],
// epsilon 1e-6, times "weight" and plus "bias" when affine.
class LayerNorm2d : public UnaryBlock {
public:
    int64_t     channels;
    bool        affine;
    std::string prefix; // full dotted name followed by "."

    LayerNorm2d(int64_t channels, bool affine) : channels(channels), affine(affine) {}

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "mlp.0" (256 sinusoid features -> hidden), SiLU, "mlp.2" (hidden ->
// hidden); the weights keep the type the linear layer chooses from the
// catalogue. t [N] -> [hidden, N]; at t = 0 the features are 128 ones and
// 128 zeros.
class TimestepEmbedder : public ::TimestepEmbedder {
public:
    explicit TimestepEmbedder(int64_t hidden);
};

// Modulated block: six [C, N] vectors from "adaLN_modulation.1" over SiLU(c)
// (shift, scale, gate of each branch) act on non-affine norms.
class DiCoBlock : public GGMLBlock {
public:
    int64_t channels;

    explicit DiCoBlock(int64_t channels);

    // x [W, H, C, N], c [C, N] -> [W, H, C, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

// The same block without modulation and with affine norms.
class EncoderDiCoBlock : public UnaryBlock {
public:
    int64_t channels;

    explicit EncoderDiCoBlock(int64_t channels);

    // x [W, H, C, N] -> [W, H, C, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

} // namespace MageFlowVAE
