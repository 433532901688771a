// SD3's prediction: the rectified flow of the generic flow denoiser.
#pragma once

#include <memory>

#include "registry/denoising_hooks.h"
#include "runtime/denoiser.h"

// VX_PRED_SD3_FLOW: shift 3 (the flow shift in force replaces it).
std::shared_ptr<Denoiser> build_sd3_flow_denoiser(const DenoiserInputs& inputs);
