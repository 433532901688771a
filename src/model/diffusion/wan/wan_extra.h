// The family record of the Wan network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include "core/tensor/tensor.h"

// Wan 2.x.
struct WanExtra {
    const vx::Tensor<float>* vace_context = nullptr;
    float vace_strength                   = 1.f;
    const vx::Tensor<float>* audio_embed  = nullptr; // driving audio of speech-to-video
};
