// The family record of the Flux network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include <vector>

#include "core/tensor/tensor.h"

// The Flux family.
struct FluxExtra {
    const vx::Tensor<float>* guidance   = nullptr; // one element: the distilled guidance
    const std::vector<int>* skip_layers = nullptr;
    const vx::Tensor<float>* pulid_id   = nullptr; // PuLID identity embedding
    float pulid_id_weight               = 1.f;
};
