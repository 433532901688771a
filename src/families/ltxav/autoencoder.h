// The LTX video autoencoder's part in the LTXAV record: the per-channel
// statistics its latents are normalised with.
#pragma once

#include "core/tensor/tensor.h"

class VAE;

namespace LTXV {

// The record's autoencoder_latent_statistics: the statistics of the LTX video
// autoencoder `vae`; empty after an error line for any other autoencoder.
vx::Tensor<float> apply_video_latent_statistics(VAE* vae, int n_threads, const vx::Tensor<float>& latents,
                                                bool normalize);

} // namespace LTXV
