// The configuration of the speech encoder: the released 768- and 1024-wide
// layouts, told apart by the width of the encoder's final norm.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace Wav2Vec2 {

struct Wav2Vec2Config {
    int64_t embed_dim             = 1024; // width of the projected features and of every encoder layer
    int64_t conv_dim              = 512;  // channels of every feature-extractor convolution
    int32_t num_heads             = 16;
    int32_t num_layers            = 24;
    std::string feat_extract_norm = "layer"; // "layer": every conv layer normed; "group": layer 0 only
    bool conv_bias                = true;
    bool pre_norm                 = true; // encoder layers norm before (true) or after (false) the residual adds

    // The layout whose "<prefix>encoder.layer_norm.bias" the catalogue holds
    // (prefix empty or ending in "."): 768 wide is the base layout, 1024 the
    // large one; a missing marker or another width gives the large layout
    // with a warning.
    static Wav2Vec2Config detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

} // namespace Wav2Vec2
