// The size record of the LLaDA-Image diffusion transformer, read from the
// shapes of its stored weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace LLaDAImage {

// The most blocks of each kind a model file may declare (the released network
// has 30 main layers and 2 blocks per refiner).
constexpr int64_t kMaxBlocks = 1024;

struct LLaDAImageConfig {
    int32_t patch_size             = 1; // never read from the weights
    int64_t hidden_size            = 3840;
    int64_t in_channels            = 128;
    int64_t out_channels           = 128;
    int64_t num_layers             = 30; // main joint blocks "layers.<i>"
    int64_t num_refiner_layers     = 2;  // blocks of each refiner
    int64_t head_dim               = 128;
    int64_t num_heads              = 30;
    int64_t num_kv_heads           = 30;
    int64_t multiple_of            = 256; // rounding step of the feed-forward width
    float   ffn_dim_multiplier     = 8.0f / 3.0f;
    float   norm_eps               = 1e-5f;
    bool    qk_norm                = true;
    int64_t cap_feat_dim           = 2560; // width of the caption features
    int64_t semantic_feat_dim      = 4096; // width of the SigVQ semantic tokens
    int32_t rope_theta             = 256;
    std::vector<int32_t> axes_dims = {32, 48, 48}; // rotary dims of the sequence, row and column axes
    int64_t axes_dim_sum           = 128;

    // The sizes the tensors under `prefix` describe; missing tensors leave
    // the defaults. Never fails; logs the detected sizes.
    static LLaDAImageConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

    // One more than the largest block index that follows the first
    // `block_prefix` in the names under `prefix` ("layers.7.attention" -> 8);
    // 0 when no name holds it. An index that is no number counts as 0.
    static int64_t count_blocks(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                const std::string& block_prefix);
};

// Throws std::runtime_error "LLaDA-Image: unsupported model: <reason>" for
// sizes the network cannot be built for.
void check_buildable(const LLaDAImageConfig& config);

} // namespace LLaDAImage
