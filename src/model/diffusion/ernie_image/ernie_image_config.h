// The size record of the Ernie Image transformer, read from the stored weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace ErnieImage {

struct ErnieImageConfig {
    int64_t hidden_size      = 4096;
    int64_t num_heads        = 32;
    int64_t num_layers       = 36;
    int64_t ffn_hidden_size  = 12288;
    int64_t in_channels      = 128;
    int64_t out_channels     = 128;
    int32_t patch_size       = 1;
    int64_t text_in_dim      = 3072; // width of the context handed in
    int32_t theta            = 256;  // rotary base; fixed
    std::vector<int32_t> axes_dim = {32, 48, 48};
    int32_t rope_dim         = 128; // sum of axes_dim
    float eps                = 1e-6f;

    int64_t head_dim() const { return num_heads > 0 ? hidden_size / num_heads : 0; }

    // The sizes the tensors under `prefix` describe; missing tensors leave
    // the defaults. Never fails; logs one line.
    static ErnieImageConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// Throws std::runtime_error "Ernie Image: unsupported model: <reason>" for
// sizes the network cannot be built for (no heads, heads narrower than the
// rotary table, more than 1024 layers, a patch size below 1, an odd width).
void check_buildable(const ErnieImageConfig& config);

} // namespace ErnieImage
