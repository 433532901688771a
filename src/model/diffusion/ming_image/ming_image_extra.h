// The family record of the Ming-Image network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include "core/tensor/tensor.h"

// Ming-Image: the query condition.
struct MingImageExtra {
    const vx::Tensor<float>* query = nullptr;
};
