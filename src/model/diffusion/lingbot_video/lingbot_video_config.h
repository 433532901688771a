// The size record of the LingBot Video transformer, read from the stored weights.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace LingBotVideo {

// The most transformer blocks a model file may declare (the released network has 24).
constexpr int64_t kMaxLingBotVideoBlocks = 1024;

struct LingBotVideoConfig {
    int32_t              patch_t               = 1; // never detected
    int32_t              patch_h               = 2; // never detected
    int32_t              patch_w               = 2; // never detected
    int64_t              in_channels           = 16;
    int64_t              out_channels          = 16;
    int64_t              hidden_size           = 2048;
    int64_t              heads                 = 16;
    int64_t              depth                 = 0; // 0 after detection becomes 24
    int64_t              intermediate_size     = 6144;
    int64_t              text_dim              = 2560;
    int64_t              freq_dim              = 256;
    float                eps                   = 1e-6f;
    int32_t              rope_theta            = 256;
    std::vector<int32_t> axes_dims             = {32, 48, 48}; // frame, row, column
    int32_t              head_dim              = 128;          // the sum of axes_dims
    bool                 qkv_bias              = false;
    bool                 out_bias              = true; // never detected
    bool                 patch_bias            = true; // never detected
    bool                 time_bias             = true; // never detected
    int64_t              experts               = 0;
    int64_t              experts_per_tok       = 8;
    int64_t              moe_intermediate_size = 512;
    int64_t              n_shared_experts      = 0;
    bool                 norm_topk_prob        = true;
    float                route_scale           = 1.0f;
    int64_t              n_group               = 0;
    int64_t              topk_group            = 0;
    std::set<int32_t>    sparse_layers; // blocks whose feed-forward is the sparse mixture of experts

    // The sizes the tensors under `prefix` describe (names and shapes only).
    // A checkpoint with routed experts gets the fixed routing of the sparse
    // network. Logs one line. Throws std::runtime_error "LingBot Video:
    // unsupported model: <reason>" for sizes the network cannot run: heads
    // narrower than the rotary width head_dim (or no head at all), or more
    // than kMaxLingBotVideoBlocks blocks.
    static LingBotVideoConfig detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                  const std::string&      prefix);
};

} // namespace LingBotVideo
