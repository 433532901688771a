// The family record of the LLaDA-Image network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include "core/tensor/tensor.h"

// LLaDA-Image.
struct LLaDAImageExtra {
    const vx::Tensor<float>* sigvq_features = nullptr;
};
