// The family record of the MiniT2I network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include "core/tensor/tensor.h"

// MiniT2I: the text padding mask.
struct MiniT2IExtra {
    const vx::Tensor<float>* mask = nullptr;
};
