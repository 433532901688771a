// The MiniT2I flow denoiser: the network predicts the denoised latent directly.
#pragma once

#include <memory>

#include "registry/denoising_hooks.h"
#include "runtime/denoiser.h"

namespace MiniT2I {

// Adds no fields of its own, so each result depends on the arguments alone.
class MiniT2IFlowDenoiser : public Denoiser {
public:
    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    // Returns the noise doubled; neither sigma nor the latent enters the result.
    vx::Tensor<float> noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                    const vx::Tensor<float>& latent) override;
    vx::Tensor<float> inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) override;
    // Gives 1, the top of the sigma range, for every noise level.
    float noise_level_to_sigma(float noise_level) override;
    // Reads n alone: the image length, scheduler, version and extra arguments do not change the
    // schedule.
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};

// VX_PRED_MINIT2I_FLOW.
std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs& inputs);

} // namespace MiniT2I
