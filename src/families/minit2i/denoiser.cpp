/*
 * Defines a flow over noise levels from 1 down to 0, with time running the other way: t = 1 -
 * sigma, so sigma 0.25 is t 0.75. Sampling starts from the noise at twice its amplitude, and the
 * final latent is handed back unscaled.
 */
#include "families/minit2i/denoiser.h"

#include "core/log.h"

namespace MiniT2I {

float MiniT2IFlowDenoiser::sigma_min() { return 0.0f; }
float MiniT2IFlowDenoiser::sigma_max() { return 1.0f; }
float MiniT2IFlowDenoiser::sigma_to_t(float sigma) { return 1.0f - sigma; }
float MiniT2IFlowDenoiser::t_to_sigma(float t) { return 1.0f - t; }
std::vector<float> MiniT2IFlowDenoiser::get_scalings(float sigma) { return {0.0f, 1.0f, 1.0f}; }

vx::Tensor<float> MiniT2IFlowDenoiser::noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                                     const vx::Tensor<float>& latent) {
    vx::Tensor<float> out = noise;
    out *= 2.0f;
    return out;
}

vx::Tensor<float> MiniT2IFlowDenoiser::inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) {
    return latent;
}

float MiniT2IFlowDenoiser::noise_level_to_sigma(float noise_level) { return 1.0f; }

std::vector<float> MiniT2IFlowDenoiser::get_sigmas(uint32_t n, int, vx_scheduler_t, VXVersion, const char*) {
    std::vector<float> sigmas;
    // Evenly spaced levels, then a closing 0, so n steps have n + 1 entries: n = 4 gives 1, 0.75,
    // 0.5, 0.25, 0. With n = 0 just the 0 remains.
    for (uint32_t i = 0; i < n; ++i) {
        sigmas.push_back(1.0f - (float)i / (float)n);
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs&) {
    LOG_INFO("running in MiniT2I FLOW mode");
    return std::make_shared<MiniT2IFlowDenoiser>();
}

} // namespace MiniT2I
