// The size record of the Qwen-Image transformer. Only the block count and the
// zero-timestep switch are read from the stored weights; the widths are those
// of the released networks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace QwenImage {

struct QwenImageConfig {
    int32_t patch_size          = 2;
    int64_t in_channels         = 64; // latent channels x patch_size²
    int64_t out_channels        = 16; // latent channels produced
    int32_t num_layers          = 0;  // blocks "transformer_blocks.<i>"
    int64_t attention_head_dim  = 128;
    int64_t num_attention_heads = 24; // width = heads x head width
    int64_t joint_attention_dim = 3584; // width of the text condition
    int32_t theta               = 10000;
    std::vector<int32_t> axes_dim = {16, 56, 56}; // rotary widths of the frame, row and column axes
    int32_t axes_dim_sum          = 128;
    // A second modulation from timestep 0, chosen per image token by the
    // modulation index (reference tokens take it).
    bool zero_cond_t = false;
    // A learned embedding of an integer condition joins the timestep embedding.
    bool use_additional_t_cond = false;

    int64_t hidden_size() const { return num_attention_heads * attention_head_dim; }

    // `base` with num_layers (one more than the largest index after
    // "transformer_blocks.") and zero_cond_t (a name holding
    // "__index_timestep_zero__") read from the tensors under `prefix`.
    static QwenImageConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                               QwenImageConfig base);
    // The same from the released widths.
    static QwenImageConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

} // namespace QwenImage
