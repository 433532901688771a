// The widths of the tiny Qwen Image and Wan sets of scripts/make_tiny_models.py
// ("qwen-image", "qwen-image-layered", "qwen-image-2-1", "wan"): the library
// builds these networks at fixed sizes, so a test that loads a set registers
// these through the network override.
#pragma once

#include <cstdint>

#include "model/audio/wav2vec2_config.h"
#include "model/diffusion/qwen_image/qwen_image_config.h"
#include "model/diffusion/wan/wan.h"
#include "model/vae/wan/wan_vae_blocks.h"

namespace vx_test {

// The Qwen Image transformers: width 128 in four heads of 32, 16 latent
// channels in 2 x 2 patches, a 32-wide text condition, rotary axes 8, 12, 12
// (the block count and the timestep-0 switch come from the files).
inline QwenImage::QwenImageConfig tiny_qwen_image_transformer() {
    QwenImage::QwenImageConfig c;
    c.in_channels         = 64;
    c.out_channels        = 16;
    c.attention_head_dim  = 32;
    c.num_attention_heads = 4;
    c.joint_attention_dim = 32;
    c.axes_dim            = {8, 12, 12};
    c.axes_dim_sum        = 32;
    return c;
}

// The Wan transformers: width 128 in one head, feed-forward 256, two blocks,
// `in` input and `out` latent channels, a 32-wide text input (the block count
// comes from the files).
inline WAN::WanConfig tiny_wan_transformer(int64_t in, int64_t out) {
    WAN::WanConfig c;
    c.dim        = 128;
    c.ffn_dim    = 256;
    c.num_heads  = 1;
    c.num_layers = 2;
    c.in_dim     = in;
    c.out_dim    = out;
    c.text_dim   = 32;
    return c;
}

// The speech encoder of the speech-driven Wan set: 64 wide, 4 heads, 24
// layers (25 planes), 32 feature channels.
inline Wav2Vec2::Wav2Vec2Config tiny_speech_encoder() {
    Wav2Vec2::Wav2Vec2Config c;
    c.embed_dim  = 64;
    c.conv_dim   = 32;
    c.num_heads  = 4;
    c.num_layers = 24;
    return c;
}

// The version's Wan autoencoder at the script's base width 8.
inline WAN::WanVAEConfig tiny_wan_autoencoder(VXVersion version) {
    WAN::WanVAEConfig c = WAN::WanVAEConfig::for_version(version, false);
    c.encoder_dim       = 8;
    c.decoder_dim       = 8;
    return c;
}

} // namespace vx_test
