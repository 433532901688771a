// The Flux.3 flow denoiser: Flux's timesteps with the linear time shift, and
// a discrete schedule of its own.
#pragma once

#include <memory>

#include "families/flux/denoiser.h"
#include "registry/denoising_hooks.h"

namespace Flux3 {

class Flux3FlowDenoiser : public Flux::FluxFlowDenoiser {
public:
    explicit Flux3FlowDenoiser(float shift = 3.0f);

    float t_to_sigma(float t) override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};

// VX_PRED_FLUX3_FLOW: shift 3.
std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs& inputs);

} // namespace Flux3
