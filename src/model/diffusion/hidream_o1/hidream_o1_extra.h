// The family record of the HiDream O1 network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"

// HiDream O1.
struct HiDreamO1Extra {
    const vx::Tensor<int>* input_ids   = nullptr;
    const vx::Tensor<int>* input_pos   = nullptr;
    const vx::Tensor<int>* token_types = nullptr;
    const vx::Tensor<int>* output_mask = nullptr; // first non-zero entry: where image tokens begin
    const std::vector<std::pair<int32_t, vx::Tensor<float>>>* image_embeds = nullptr;
};
