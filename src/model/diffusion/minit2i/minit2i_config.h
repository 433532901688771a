// The size record of the MiniT2I pixel-space transformer, read from the
// shapes of the stored weights.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace MiniT2I {

struct MiniT2IConfig {
    int64_t patch           = 16;  // side of the pixel patch that becomes one token
    int64_t in_channels     = 3;   // image channels, also the output channels
    int64_t context_dim     = 1024; // width of the text encoder's hidden states
    int64_t hidden_size     = 768; // image stream
    int64_t txt_hidden_size = 768; // text stream
    int64_t pooled_dim      = 768; // t_embedder and pooled_embedder
    int64_t double_blocks   = 0;   // set by detection
    int64_t txt_blocks      = 0;   // set by detection
    int64_t heads           = 12;
    int64_t head_dim        = 64;
    float mlp_ratio         = 2.6667f;
    int64_t bottleneck_dim  = 128; // channels between the two patch convolutions

    int64_t inner() const { return heads * head_dim; }
    // The feed-forward width of a stream of width `d`.
    int64_t ffn(int64_t d) const;

    // The sizes the tensors under `prefix` (no trailing dot) describe; what
    // is missing keeps the defaults. Never fails; logs one verbose line.
    static MiniT2IConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

    // detect_from_weights followed by check_buildable: throws for a model the
    // network cannot be built for.
    static MiniT2IConfig read_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// The feed-forward width for the unrounded width `hidden`: rounded up to a
// multiple of 8.
int64_t swiglu_width(int64_t hidden);

// Throws std::runtime_error "MiniT2I: unsupported model: <reason>" for sizes
// the network cannot be built for: a text stream narrower or wider than the
// image stream (the two streams attend jointly), non-positive widths, a
// width or head width the position tables cannot split in quarters, or
// absurd block counts.
void check_buildable(const MiniT2IConfig& config);

} // namespace MiniT2I
