// The family record of the Anima network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include "core/tensor/tensor.h"

// Anima: the token ids and weights of the text adapter.
struct AnimaExtra {
    const vx::Tensor<int>* target_input_ids = nullptr;
    const vx::Tensor<float>* target_weights = nullptr;
};
