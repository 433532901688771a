// Widths of the Mage autoencoder's networks. The defaults are the real
// model's; the layout is fixed, so nothing here is read from the weights.
// Tests build narrower networks from a replaced record.
#pragma once

#include <cstdint>

namespace MageFlowVAE {

// Pixels per side of the patch that one latent cell stands for.
constexpr int kPatchSize = 16;
// Pixels of one patch.
constexpr int64_t kPatchPixels = int64_t(kPatchSize) * kPatchSize;
// Width of the per-pixel head of the diffusion decoder and its residual blocks.
constexpr int64_t kPixelWidth = 32;
// Residual blocks of the per-pixel head.
constexpr int kPixelBlocks = 3;
// Cosine basis values of a pixel's position in its patch.
constexpr int64_t kBasisFeatures = 64;
// Width of the sinusoidal timestep features.
constexpr int kFrequencyFeatures = 256;

struct MageFlowVAEConfig {
    int64_t latent_channels       = 128; // the encoder gives twice as many moments
    int64_t hidden_channels       = 384; // both trunks, the latent feature network and the timestep embedding
    int64_t encoder_head_channels = 768; // patch embedding and head blocks of the encoder
    int     encoder_head_blocks   = 2;
    int     depth                 = 21;  // modulated blocks of each trunk
    int64_t noise_channels        = 128; // patch embedding of the decoder's noisy image
    int     window                = 32;  // attention window side of the latent feature network
};

} // namespace MageFlowVAE
