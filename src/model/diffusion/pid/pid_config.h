// The size record of the PiD pixel-space transformer, read from the stored
// weights.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace Pid {

struct PixelDiTConfig {
    int64_t in_channels                 = 3;    // image channels in and out
    int64_t hidden_size                 = 1536; // patch and text stream width
    int64_t num_heads                   = 24;
    int64_t patch_mlp_hidden_dim        = 4096;
    int64_t pixel_dim                   = 16; // features per pixel token
    int64_t pixel_attn_dim              = 1152;
    int64_t pixel_num_heads             = 16;
    int64_t patch_depth                 = 14;
    int64_t pixel_depth                 = 2;
    int64_t patch_size                  = 16;
    int64_t context_dim                 = 2304; // text-encoder hidden width
    int64_t max_text_tokens             = 300;  // longer text is cut
    float rope_theta                    = 10000.0f;
    int64_t lq_latent_channels          = 16; // reference latent channels as handed to the network
    int64_t lq_hidden_dim               = 512;
    int64_t lq_num_res_blocks           = 4;
    int64_t lq_interval                 = 2; // a gate before every lq_interval-th patch block
    int64_t lq_scale_factor             = 4;
    int64_t lq_latent_down_factor       = 8; // image pixels per reference-latent cell
    int64_t lq_latent_unpatchify_factor = 1; // the latent arrives packed f x f per cell
    bool lq_replicate_pad               = false;
    bool scalar_gate                    = false; // one gate value per token instead of per feature
    bool has_pit_head                   = false; // extra reference head and gate for the pixel stream
    int64_t rope_ref_h                  = 64;    // reference patch grid of the image rotary scaling
    int64_t rope_ref_w                  = 64;

    // The configuration the tensors under `prefix` (no trailing dot) describe,
    // starting from `base` (the real sizes by default; tests pass smaller ones
    // through the network override): the block counts never fall below the
    // base's. Logs one verbose line. Throws std::runtime_error "PiD:
    // unsupported checkpoint configuration: ..." for a reference-latent input
    // the network cannot take.
    static PixelDiTConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                              const PixelDiTConfig& base);
    static PixelDiTConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

} // namespace Pid
