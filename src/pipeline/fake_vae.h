// The identity autoencoder of models that denoise pixels directly: no
// weights, no network; the pixels are the latents (in [-1, 1], through the
// base's pixel mapping).
#pragma once

#include "model/vae/vae.h"

class FakeVAE : public VAE {
public:
    FakeVAE(VXVersion version, ggml_backend_t backend, std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string get_desc() override { return "fake_vae"; }
    vx::Tensor<float> _compute(int n_threads, const vx::Tensor<float>& x, bool decode) override;
    int get_encoder_output_channels(int channels) override { return channels; }
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw,
                                            const std::shared_ptr<RNG>& generator) override;
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latents) override;
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override {}
};
