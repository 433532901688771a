/*
 * Runs sampling from pure noise at sigma 1 down to sigma 0, while the network's time counts the
 * other way: sigma 1 is time 0 and sigma 0 is time 1. build_flow_denoiser fixes the shift,
 * get_sigmas lays out the schedule through t_to_sigma, and noise_scaling makes the starting tensor
 * from the noise alone, leaving its latent argument unread.
 */
#include "families/sensenova_u1/denoiser.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "ggml.h"

namespace SenseNovaU1 {

SenseNovaU1FlowDenoiser::SenseNovaU1FlowDenoiser(float shift) : DiscreteFlowDenoiser(shift) {}

float SenseNovaU1FlowDenoiser::sigma_min() { return 0.0f; }
float SenseNovaU1FlowDenoiser::sigma_max() { return 1.0f; }
float SenseNovaU1FlowDenoiser::sigma_to_t(float sigma) { return 1.0f - sigma; }
float SenseNovaU1FlowDenoiser::t_to_sigma(float t) { return shift_flow_time(shift, 1.0f - t); }
std::vector<float> SenseNovaU1FlowDenoiser::get_scalings(float sigma) { return {1.0f, sigma, 1.0f}; }

vx::Tensor<float> SenseNovaU1FlowDenoiser::noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                                         const vx::Tensor<float>& latent) {
    GGML_ASSERT(noise.dim() >= 2);
    const int64_t width   = noise.shape()[0];
    const int64_t height  = noise.shape()[1];
    // A 1024 x 1024 noise tensor gives sqrt(32 * 32 / 64) = 4; the cap of 16 is reached at 4096 x
    // 4096.
    const float k         = std::min(std::sqrt(((float)width / 32.0f) * ((float)height / 32.0f) / 64.0f), 16.0f);
    vx::Tensor<float> out = noise;
    out *= k;
    return out;
}

vx::Tensor<float> SenseNovaU1FlowDenoiser::inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) {
    return latent;
}

float SenseNovaU1FlowDenoiser::noise_level_to_sigma(float noise_level) { return 1.0f; }

std::vector<float> SenseNovaU1FlowDenoiser::get_sigmas(uint32_t n, int, vx_scheduler_t, VXVersion, const char*) {
    if (n == 0) {
        return {0.0f};
    }
    std::vector<float> sigmas;
    for (uint32_t i = 0; i <= n; ++i) {
        sigmas.push_back(t_to_sigma((float)i / (float)n));
    }
    // The loop pushes n + 1 values, so index n exists; it is set to exactly 0 whatever the shift
    // returned there.
    sigmas[n] = 0.0f;
    return sigmas;
}

std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs& inputs) {
    LOG_INFO("running in SenseNova U1.5 FLOW mode");
    // A forced prediction has no default shift of its own: the record's applies.
    return std::make_shared<SenseNovaU1FlowDenoiser>(inputs.flow_shift(3.0f));
}

} // namespace SenseNovaU1
