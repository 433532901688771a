// The family record of the Hunyuan Video network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include "core/tensor/tensor.h"

// Hunyuan Video.
struct HunyuanVideoExtra {
    const vx::Tensor<float>* guidance      = nullptr; // one element: the distilled guidance
    const vx::Tensor<float>* byt5_features = nullptr;
    const vx::Tensor<float>* image_embed   = nullptr;
    const vx::Tensor<float>* next_sigma    = nullptr; // one element; null past the schedule
};
