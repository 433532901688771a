// The size record of the Hunyuan Video transformer, read from the stored
// weights, and the conditions a network built from it needs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace HunyuanVideo {

struct HunyuanVideoConfig {
    std::array<int32_t, 3> patch_size = {1, 2, 2}; // frames, height, width
    int64_t in_channels               = 65;        // latent plus condition channels, zero-padded up to this
    int64_t out_channels              = 32;
    int64_t hidden_size               = 2048;
    int64_t vec_in_dim                = 0; // 0: no pooled-vector input
    int64_t context_in_dim            = 3584;
    int64_t vision_in_dim             = 0; // 0: no vision tokens
    float mlp_ratio                   = 4.0f;
    int32_t num_heads                 = 16;
    uint32_t depth                    = 0; // double-stream blocks
    uint32_t depth_single_blocks      = 0;
    bool qkv_bias                     = true;
    bool guidance_embed               = false;
    bool use_byt5                     = false;
    bool use_cond_type_embedding      = false;
    bool use_time_r                   = false;
    bool use_vision_in                = false;
    float theta                       = 256.0f;
    std::vector<int32_t> axes_dim     = {16, 56, 56}; // rotary channels of the frame, row and column axes
    int32_t axes_dim_sum              = 128;          // must equal the head width

    // The sizes the tensors under `prefix` describe, in catalogue order;
    // missing tensors leave the defaults. Never fails: see check().
    static HunyuanVideoConfig detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                  const std::string& prefix);

    // Empty when a network can be built from this record, else why not: the
    // width must split into whole heads whose width is the rotary axes' sum,
    // and the patch volume must be positive.
    std::string check() const;

    int64_t patch_volume() const {
        return static_cast<int64_t>(patch_size[0]) * patch_size[1] * patch_size[2];
    }
};

} // namespace HunyuanVideo
