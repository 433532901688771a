// What the per-step model function hands back to a sampling method: the
// guided denoised estimate and the slots the guiders fill on the way. An empty
// `guided` tensor stops the method (cancellation or a failed evaluation).
#pragma once

#include "core/tensor/tensor.h"

namespace vx::guidance {

struct GuiderOutput {
    vx::Tensor<float> guided;
    vx::Tensor<float> cond;       // left empty
    vx::Tensor<float> uncond;     // the least-conditioned denoised estimate, for the CFG++ methods
    vx::Tensor<float> img_uncond; // left empty
    vx::Tensor<float> skip_layer; // the pass with layers skipped (skip-layer guidance)
};

} // namespace vx::guidance
