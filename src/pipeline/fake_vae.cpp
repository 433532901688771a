/*
 * Encoding, decoding and both latent mappings hand back their input unchanged, whatever the thread
 * count, direction or generator, so pixels can pass through the VAE interface without a network.
 */
#include "pipeline/fake_vae.h"

FakeVAE::FakeVAE(VXVersion version, ggml_backend_t backend, std::shared_ptr<DeviceResidencyManager> residency_manager)
    : VAE(version, backend, "", std::move(residency_manager)) {}

vx::Tensor<float> FakeVAE::_compute(int, const vx::Tensor<float>& x, bool) { return x; }

vx::Tensor<float> FakeVAE::vae_output_to_latents(const vx::Tensor<float>& raw, const std::shared_ptr<RNG>&) {
    return raw;
}

vx::Tensor<float> FakeVAE::diffusion_to_vae_latents(const vx::Tensor<float>& latents) { return latents; }

vx::Tensor<float> FakeVAE::vae_to_diffusion_latents(const vx::Tensor<float>& latents) { return latents; }
