// The size record of the Flux.3 Image Klein transformer and its detection
// from the stored weights.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace Flux3 {

struct Flux3Config {
    int64_t hidden_size    = 3072;  // model width
    int64_t context_dim    = 20480; // width of the text features (stacked LLM hidden states)
    int64_t in_channels    = 128;   // channels of the latent and of its tokens
    int64_t mlp_hidden_dim = 9216;  // MLP width of every block
    int32_t num_heads      = 24;    // hidden_size / 128 after detection
    int32_t depth          = 5;     // blocks per stream
    int32_t single_depth   = 28;    // shared single blocks
    bool    flow_map       = false; // the checkpoint embeds a target timestep

    // Defaults, overridden by what the tensors under `prefix` + "." show:
    // "txt_in.weight" (text width, model width), "emb_in.image.weight"
    // (latent channels), "single_blocks.0.mlp_out.weight" (MLP width),
    // "ref_time_in.in_layer.weight" (flow map) and the highest block numbers
    // under "txt_mode_blocks." and "single_blocks.". Widths of 4-bit packed
    // tensors count both stored halves. Heads are always 128 wide. A block
    // numbered beyond the blocks a model may have throws std::runtime_error.
    static Flux3Config detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

} // namespace Flux3
