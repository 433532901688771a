// The size record of the Z-Image transformer and of the networks built from
// its joint-transformer blocks, read from the stored weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace ZImage {

struct ZImageConfig {
    int32_t patch_size               = 2; // never read from the weights
    int64_t hidden_size              = 3840;
    int64_t in_channels              = 16;
    int64_t out_channels             = 16;
    int64_t num_layers               = 30; // main joint blocks "layers.<i>"
    int64_t num_refiner_layers       = 2;  // blocks of each refiner
    int64_t head_dim                 = 128;
    int64_t num_heads                = 30;
    int64_t num_kv_heads             = 30;
    int64_t multiple_of              = 256; // rounding step of the feed-forward width
    float   ffn_dim_multiplier       = 8.0f / 3.0f;
    float   norm_eps                 = 1e-5f;
    bool    qk_norm                  = true;
    int64_t cap_feat_dim             = 2560; // width of the caption features
    int32_t rope_theta               = 256;
    std::vector<int32_t> axes_dims   = {32, 48, 48}; // rotary dims of the sequence, row and column axes
    int64_t axes_dim_sum             = 128;

    // The sizes the tensors under `prefix` describe; tensors that are missing
    // leave the defaults. Never fails.
    static ZImageConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

} // namespace ZImage
