// The Flux-type flow denoiser: Flux's own prediction, which the other
// versions that take it (Flux.2, Krea 2, LTXAV, ...) reach through the Flux
// record's builder.
#pragma once

#include <memory>

#include "registry/denoising_hooks.h"
#include "runtime/denoiser.h"

namespace Flux {

// Timestep = sigma; the shift acts exponentially.
class FluxFlowDenoiser : public DiscreteFlowDenoiser {
public:
    explicit FluxFlowDenoiser(float shift = 3.0f);

    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
};

// VX_PRED_FLUX_FLOW: shift 3 (the flow shift in force replaces it).
std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs& inputs);

} // namespace Flux
