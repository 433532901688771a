// The timesteps the LTX-AV network takes under a denoise mask.
#pragma once

#include <vector>

#include "core/tensor/tensor.h"

namespace LTXAV {

// The record's cell_timesteps: one timestep per latent cell under a denoise
// mask of the latent's shape (the mask's first channel times the step's
// timestep); the timesteps as they are without such a mask.
std::vector<float> cell_timesteps(const std::vector<float>& timesteps, const vx::Tensor<float>& latent,
                                  const vx::Tensor<float>& denoise_mask);

} // namespace LTXAV
