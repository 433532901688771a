// The family record of the UNet network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"

// UNet versions, SVD included.
struct UNetExtra {
    // Frames of a video input; -1 means the input's fourth extent.
    int32_t num_video_frames                       = -1;
    const std::vector<vx::Tensor<float>>* controls = nullptr; // ControlNet residuals; null: none
    float control_strength                         = 0.f;
    const vx::Tensor<float>* ip_adapter_tokens     = nullptr;
    float ip_adapter_strength                      = 1.f;
};
