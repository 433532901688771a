// The family record of the SenseNova U1 network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include "core/tensor/tensor.h"

// SenseNova U1.5: the prompt token ids.
struct SenseNovaU1Extra {
    const vx::Tensor<int>* input_ids = nullptr;
};
