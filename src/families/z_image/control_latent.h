// The control latent of Z-Image's in-network control branch.
#pragma once

#include "core/records/config_records.h"
#include "core/tensor/tensor.h"

class VAE;

namespace ZImage {

// The record's encode_control_latent: the autoencoder's mean of the control
// pixels (a tiny autoencoder's output as it is), in the diffusion model's
// space, zero-padded to the 33 channels the control branch reads. Empty after
// an error line on failure.
vx::Tensor<float> encode_control_latent(VAE* vae, const vx::Tensor<float>& control_image, int n_threads,
                                        const vx::TilingConfig& tiling, bool circular_x, bool circular_y);

} // namespace ZImage
