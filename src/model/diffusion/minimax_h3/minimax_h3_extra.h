// The family record of the ZoduRuv-U3 network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/tensor/tensor.h"

struct ReferenceBlock;

// ZoduRuv-U3 video and image versions.
struct MiniMaxH3Extra {
    const vx::Tensor<int>* int_input_a                           = nullptr;
    const vx::Tensor<int>* int_input_b                           = nullptr;
    const std::vector<vx::Tensor<float>>* conditions             = nullptr;
    const std::vector<ReferenceBlock>* reference_blocks = nullptr;
    int32_t audio_length                                         = 0;
    float sampling_shift                                         = 12.f;
    float model_shift                                            = 3.f;
    float sigma_next = std::numeric_limits<float>::quiet_NaN(); // NaN: no step endpoint
};
