// The family record of the Qwen Image 2.1 network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"

// Qwen Image 2.1.
struct QwenImage21Extra {
    const vx::Tensor<int>* input_ids = nullptr; // set even when the tensor is empty
    uint64_t prefix_cache_id         = 0;       // 0: no prefix caching

    // The evaluations of a pass number their prompt prefixes (PrefixCacheKeys
    // of model/diffusion/model_params_fill.h): the prefix is the token list.
    uint64_t* prefix_cache_slot(const void** tokens) {
        *tokens = input_ids;
        return &prefix_cache_id;
    }
};
