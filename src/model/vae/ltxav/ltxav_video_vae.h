// The LTX video autoencoder as the engine sees it: a video autoencoder that
// also owns the per-channel statistics the diffusion model's LTX latents are
// normalised with. The network itself comes with the other video
// autoencoders; until then the engine compiles against this interface.
#pragma once

#include "core/tensor/tensor.h"
#include "model/vae/vae.h"

class LTXVideoVAE : public VAE {
public:
    using VAE::VAE;

    // The latents [W, H, T, C, 1] normalised with the statistics (normalize
    // set) or brought back from them (normalize clear); empty on failure.
    virtual vx::Tensor<float> apply_latent_statistics(int n_threads, const vx::Tensor<float>& latents,
                                                      bool normalize) = 0;
};
