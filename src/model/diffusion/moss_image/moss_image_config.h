// The size record of the MOSS-Image transformer, read from the stored weights.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace MOSSImage {

struct MOSSImageConfig {
    int64_t dim               = 3072; // token width of both streams
    int64_t ffn_dim           = 8192; // hidden width of the feed-forward layers
    int64_t text_dim          = 4096; // width of the incoming text features
    int64_t channels          = 128;  // latent channels per token, in and out
    int64_t head_dim          = 128;  // heads = dim / head_dim
    int64_t depth             = 42;   // joint blocks "layers.<i>"
    int64_t timestep_freq_dim = 256;  // sinusoidal timestep features

    int64_t heads() const { return head_dim > 0 ? dim / head_dim : 0; }

    // The sizes the tensors under `prefix` describe; missing tensors leave the
    // defaults. Logs one verbose line when joint blocks were seen. A "layers."
    // name whose index does not start with a digit throws
    // std::invalid_argument.
    static MOSSImageConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// Throws std::runtime_error "MOSS-Image: unsupported model: <reason>" for
// sizes the network cannot be built for (no joint blocks or more than 1024, a
// width that is no whole number of heads, heads whose four rotary axes do not
// split evenly, empty widths).
void check_buildable(const MOSSImageConfig& config);

} // namespace MOSSImage
