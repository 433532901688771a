// The size record of the Boogu Image transformer, read from the stored weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace BooguImage {

struct BooguImageConfig {
    int32_t patch_size               = 2;
    int64_t in_channels              = 16;
    int64_t out_channels             = 16;
    int64_t hidden_size              = 3360;
    int64_t num_layers               = 32; // single-stream layers
    int64_t num_double_stream_layers = 8;
    int64_t num_refiner_layers       = 2; // of each of the three refiners
    int64_t num_heads                = 28;
    int64_t num_kv_heads             = 7;
    int64_t head_dim                 = 120;
    int64_t multiple_of              = 256; // feed-forward widths round up to this
    int64_t cap_feat_dim             = 4096;
    int64_t adaln_embed_dim          = 1024; // min(hidden_size, 1024)
    int32_t rope_theta               = 10000;
    float t_scale                    = 1000.0f;
    float norm_eps                   = 1e-5f;
    std::vector<int32_t> axes_dim    = {40, 40, 40};
    int64_t rope_dim                 = 120;

    // The feed-forward width: 4·hidden_size rounded up to a multiple of multiple_of.
    int64_t ffn_dim() const;

    // The sizes the tensors under `prefix` describe; missing tensors leave
    // the defaults. Never fails; logs one line.
    static BooguImageConfig detect_from_weights(const TensorStorageMap& tensors, const std::string& prefix);

    // One more than the largest index after `pattern` in the names under
    // `prefix` (0 when none has it): "single_stream_layers.12.attn..." counts
    // at least 13 for "single_stream_layers.".
    static int64_t count_blocks(const TensorStorageMap& tensors, const std::string& prefix,
                                const std::string& pattern);
};

// The most blocks of one kind a model file may declare.
constexpr int64_t kMaxBooguBlocks = 1024;

// Throws std::runtime_error "Boogu Image: unsupported model: <reason>" for
// sizes the network cannot be built for: among them a head width that is
// neither 120 nor divisible by 3 (the three rotary axes cannot share it).
void check_buildable(const BooguImageConfig& config);

} // namespace BooguImage
