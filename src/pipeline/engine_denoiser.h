// The generation context's denoiser and random generators: the generator of
// the initial noise and the sampler's (possibly the same object), the flow
// shifts, the denoiser in force and the model's own alphas_cumprod.
#pragma once

#include <memory>
#include <vector>

#include "core/records/config_records.h"
#include "core/tensor/rng.h"
#include "runtime/denoiser.h"

struct EngineDenoiser {
    std::shared_ptr<RNG> rng;
    std::shared_ptr<RNG> sampler_rng; // may be the same object as rng
    float default_flow_shift = vx::kFloatNotSet;
    float flow_shift         = vx::kFloatNotSet;
    std::shared_ptr<Denoiser> denoiser;
    std::vector<float> alphas_cumprod;
};
