// The family record of the Flux.3 network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include "core/tensor/tensor.h"

// Flux.3: the noise level the step moves to.
struct Flux3Extra {
    const vx::Tensor<float>* target_timestep = nullptr; // one element
};
