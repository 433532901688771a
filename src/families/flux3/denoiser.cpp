/*
 * Applies a linear time shift to flow timesteps and lays out the discrete sigma list itself,
 * leaving other schedulers to the base class.
 */
#include "families/flux3/denoiser.h"

#include "core/log.h"

namespace Flux3 {

Flux3FlowDenoiser::Flux3FlowDenoiser(float shift) : FluxFlowDenoiser(shift) {}

// t counts from 0, so 999 maps to time 1 and 0 to 0.001 before the shift.
float Flux3FlowDenoiser::t_to_sigma(float t) { return shift_flow_time(shift, (t + 1.0f) / 1000.0f); }

std::vector<float> Flux3FlowDenoiser::get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler,
                                                 VXVersion version, const char* extra) {
    if (scheduler != VX_SCHEDULER_DISCRETE) {
        return Denoiser::get_sigmas(n, image_seq_len, scheduler, version, extra);
    }
    std::vector<float> sigmas;
    // Testing n first avoids dividing by zero and yields an empty list. Shift 3 with n 2 gives 1,
    // 0.75, 0.
    for (uint32_t i = 0; n > 0 && i <= n; ++i) {
        const float x = 1.0f - (float)i / (float)n;
        sigmas.push_back(shift * x / (1.0f + (shift - 1.0f) * x));
    }
    return sigmas;
}

std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs&) {
    LOG_INFO("running in Flux.3 FLOW mode");
    return std::make_shared<Flux3FlowDenoiser>(3.0f);
}

} // namespace Flux3
