// The SeFi-Image dual-time flow denoiser: a primary stream and a secondary one
// running ahead of it, walked by a sampling loop of its own (sampler.cpp).
#pragma once

#include <memory>
#include <vector>

#include "families/flux/denoiser.h"
#include "registry/denoising_hooks.h"

namespace SefiImage {

// get_sigmas rebuilds the four lists and returns the primary sigmas; the
// network's timesteps of a step are the pair of the two streams.
class SefiFlowDenoiser : public Flux::FluxFlowDenoiser {
public:
    float delta_t = 0.1f;
    float alpha   = 1.0f;
    std::vector<float> secondary_sigmas;
    std::vector<float> primary_sigmas;
    std::vector<float> secondary_timesteps;
    std::vector<float> primary_timesteps;

    explicit SefiFlowDenoiser(float shift = 3.0f, float delta_t = 0.1f, float alpha = 1.0f);

    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;

    // The dual-schedule loop over the lagging levels `sigmas` (sampler.cpp).
    bool has_own_sampling_loop() const override { return true; }
    vx::Tensor<float> sample_own_loop(const SampleModelFunction& model, vx::Tensor<float> x,
                                      const std::vector<float>& sigmas) override;
    // The dual-time pair of the last get_sigmas list; a list that did not
    // come from it (no tables) keeps the step's own timestep.
    bool step_timesteps(int step, std::vector<float>* timesteps) const override;
};

// VX_PRED_SEFI_FLOW: shift 3, delta_t 0.1, alpha 1.
std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs& inputs);

} // namespace SefiImage
