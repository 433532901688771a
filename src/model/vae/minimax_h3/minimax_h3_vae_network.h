// Root network of the ZoduRuv-U3 video autoencoder: the causal convolutional
// encoder, the latent convolutions and the transformer decoder. Frames are in
// [0, 1] on both sides; the network normalises them with the image statistics
// it is handed.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"
#include "model/vae/minimax_h3/minimax_h3_vae_config.h"
#include "model/vae/minimax_h3/minimax_h3_vae_decoder.h"
#include "model/vae/minimax_h3/minimax_h3_vae_encoder.h"

namespace MiniMaxH3VAE {

// Smallest frame side the encoder takes: four halvings must leave at least
// two pixels for the reflected convolutions of the later stages.
constexpr int64_t kMinFrameSide = 32;

// Empty when frames of W x H pixels can be encoded, else the reason.
std::string frame_size_error(int64_t W, int64_t H);

class MiniMaxH3VideoVAE : public GGMLBlock {
public:
    bool single_frame;
    bool image_2d;

    explicit MiniMaxH3VideoVAE(const MiniMaxH3VAEConfig& config);

    // frames [W, H, T, 3] in [0, 1] -> [W/16, H/16, T', 24] (48 for single-frame: mean, log-variance).
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* frames, ggml_tensor* image_mean, ggml_tensor* image_std);
    // latents [W, H, T, 24] -> frames [16W, 16H, frames, 3] in [0, 1].
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* rope, ggml_tensor* rope_shifted,
                        const SolInputsPair* inputs, ggml_tensor* image_mean, ggml_tensor* image_std);
};

} // namespace MiniMaxH3VAE
