// The family record of the Z-Image network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include "core/tensor/tensor.h"

// Z-Image with a control image.
struct ZImageExtra {
    const vx::Tensor<float>* control_latent = nullptr;
    float control_strength                  = 0.f;
};
