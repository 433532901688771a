// The widths of the tiny Ming-Image set of scripts/make_tiny_models.py
// ("ming-image"): the library builds its text encoder and autoencoder at
// fixed sizes, so a test that loads the set registers these through the
// network overrides ("ming_image_text", "wan_vae").
#pragma once

#include "model/te/ming_image_te_fixture.h"
#include "model/vae/wan/wan_vae_blocks.h"

namespace vx_test {

// The small text encoder with conditions of the transformer's widths (a
// 32-wide query condition, a 256-wide direct one).
inline MingImageTE::MingImageTEConfig tiny_ming_image_text_encoder() {
    MingImageTE::MingImageTEConfig c = ming_image_test::small_text_config();
    c.caption_dim                    = 32;
    c.diffusion_dim                  = 256;
    return c;
}

// The 4-channel-image Wan autoencoder at base width 8.
inline WAN::WanVAEConfig tiny_ming_image_autoencoder() {
    WAN::WanVAEConfig c = WAN::WanVAEConfig::for_version(VERSION_MING_IMAGE, false);
    c.encoder_dim       = 8;
    c.decoder_dim       = 8;
    return c;
}

} // namespace vx_test
