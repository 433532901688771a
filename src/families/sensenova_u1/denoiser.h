// The SenseNova U1.5 flow denoiser: timesteps run from 1 (noise) to 0, and the
// network's output is added.
#pragma once

#include <memory>

#include "registry/denoising_hooks.h"
#include "runtime/denoiser.h"

namespace SenseNovaU1 {

// c_out = +sigma; the starting noise is scaled with the latent's area.
class SenseNovaU1FlowDenoiser : public DiscreteFlowDenoiser {
public:
    explicit SenseNovaU1FlowDenoiser(float shift);

    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    vx::Tensor<float> noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                    const vx::Tensor<float>& latent) override;
    vx::Tensor<float> inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) override;
    float noise_level_to_sigma(float noise_level) override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};

// VX_PRED_SENSENOVA_U1_FLOW: the model's flow shift, else 3.
std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs& inputs);

} // namespace SenseNovaU1
