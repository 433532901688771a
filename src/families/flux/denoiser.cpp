/*
 * Implements the Flux flow denoiser, whose model timestep is sigma itself.
 */
#include "families/flux/denoiser.h"

#include <cmath>

#include "core/log.h"

namespace Flux {

FluxFlowDenoiser::FluxFlowDenoiser(float shift) : DiscreteFlowDenoiser(shift) {}

float FluxFlowDenoiser::sigma_to_t(float sigma) { return sigma; }

// With shift 0, t = 499 gives u = 0.5 and sigma 0.5; shift 3 raises that to about 0.953. At t =
// 999 sigma is 1 for either.
float FluxFlowDenoiser::t_to_sigma(float t) {
    const float u = (t + 1.0f) / 1000.0f;
    const float e = std::exp(shift);
    return e / (e + (1.0f / u - 1.0f));
}

std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs&) {
    LOG_INFO("running in Flux FLOW mode");
    return std::make_shared<FluxFlowDenoiser>(3.0f);
}

} // namespace Flux
