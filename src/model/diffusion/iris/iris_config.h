// The size record of the Iris-3B network, read from the stored weights.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace Iris {

struct IrisConfig {
    int64_t hidden_size     = 2560; // width of the trunk tokens
    int64_t depth           = 24;   // trunk blocks
    int64_t dual_depth      = 8;    // leading two-stream trunk blocks
    int64_t head_dim        = 128;
    int64_t heads           = 20;
    int64_t kv_heads        = 5;
    int64_t mlp_hidden      = 6826;
    int64_t patch_size      = 16;
    int64_t text_dim        = 2560; // width of one text-encoder layer
    int64_t text_len        = 300;  // text token slots
    int64_t text_layers     = 12;   // stacked text-encoder layers
    int64_t text_heads      = 32;   // heads of the per-token layer blocks; never detected
    int64_t text_mlp_hidden = 3328;
    int64_t pixel_dim       = 16;   // width of one pixel token
    int64_t pixel_hidden    = 1280; // width of a compressed patch in the pixel blocks
    int64_t pixel_heads     = 10;
    int64_t pixel_depth     = 4;

    // The sizes the tensors under `prefix` describe. The text side must match
    // `accepted`'s text_dim, text_layers and text_len (the real 2560 x 12 x
    // 300 by default; tests give smaller ones through the network override),
    // whose text_heads is kept. Throws std::runtime_error "Iris-3B: missing
    // weight <name>" or "Iris-3B: unsupported checkpoint configuration".
    static IrisConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                          const IrisConfig& accepted);
    static IrisConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

} // namespace Iris
