// Configuration of the ZoduRuv-U3 video autoencoder. The widths of the
// encoder are fixed; the decoder's depth, width, temporal patch and kind come
// from the checkpoint.
#pragma once

#include <cstdint>

namespace MiniMaxH3VAE {

struct MiniMaxH3VAEConfig {
    int32_t layers       = 36;    // decoder blocks
    int32_t patch_size_t = 4;     // frames per decoded patch: 4 (video) or 1 (single frame)
    int32_t hidden_size  = 2048;  // width of the decoder transformer
    bool    sol          = false; // windowed decoder (blocks "blocks.N") instead of full attention
    bool    image_2d     = false; // 2-D image variant: rotary table over rows and columns only
    // Channels of the encoder's first stage; never read from a checkpoint (the
    // released network has 128), smaller only in test configurations.
    int32_t encoder_channels = 128;
};

// Frames decoded from n latent frames: chunks of 5 latent frames, each chunk of
// k frames giving k * p - (p - 1) frames.
inline int64_t decoded_frames(int64_t n, int64_t patch_size_t) {
    return n * patch_size_t - ((n + 4) / 5) * (patch_size_t - 1);
}

} // namespace MiniMaxH3VAE
