// The size record of the Qwen-Image 2.1 transformer, read from the widths of
// a few stored weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace QwenImage {

struct QwenImage21Config {
    int64_t in_channels     = 64;    // channels of one latent token (patch size 1)
    int64_t out_channels    = 64;
    int64_t hidden_size     = 4096;
    int64_t context_dim     = 4096;  // width of the text hidden states
    int64_t head_dim        = 128;
    int64_t mlp_hidden_size = 12288;
    int32_t layers          = 32;
    bool    gated_mlp       = false; // one fused gate-and-up projection
    std::vector<int> axes_dim = {16, 56, 56}; // rotary widths of the t, y and x axes

    int64_t n_heads() const { return head_dim > 0 ? hidden_size / head_dim : 0; }

    // The defaults with what the weights under `prefix` tell: in_channels and
    // hidden_size from "img_in.weight", out_channels from "proj_out.weight",
    // context_dim from "txt_in.in_layer.weight", head_dim from block 0's
    // "attn.norm_q.weight", mlp_hidden_size (and gated_mlp) from block 0's
    // "img_mlp.gate_up.weight" or "img_mlp.proj.weight", layers from the
    // largest block number. Packed 4-bit input widths count twice.
    static QwenImage21Config detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                 const std::string& prefix);
};

} // namespace QwenImage
