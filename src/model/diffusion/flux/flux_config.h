// The configuration record of the Flux-family transformer: one network class
// serves Flux, Flux Fill, Flux Control, Flex.2, Chroma, Chroma Radiance, Ovis
// Image, Flux.2, Flux.2 klein, SeFi-Image and Longcat-Image; what differs is
// held here, from the version's preset and the names and shapes of the stored
// weights. Also the model arguments the Flux runner reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "registry/vx_version.h"

namespace Flux {

struct FluxConfig {
    VXVersion version             = VERSION_FLUX;
    bool      is_chroma           = false; // modulation from the approximator, guidance zeroed, text mask
    bool      is_sefi             = false; // dual timestep embedding instead of time_in
    int       patch_size          = 2;
    int64_t   in_channels         = 64; // per token on input, concatenated conditions included
    int64_t   out_channels        = 64; // per output token
    int64_t   vector_in_dim       = 768; // pooled text width; 0: no vector_in
    int64_t   context_in_dim      = 4096;
    int64_t   hidden_size         = 3072;
    float     mlp_ratio           = 4.0f;
    int       num_heads           = 24;
    int       depth               = 0; // double-stream blocks
    int       depth_single_blocks = 0;
    std::vector<int> axes_dim     = {16, 56, 56};
    int       axes_dim_sum        = 128;
    int       theta               = 10000;
    bool      qkv_bias            = true;
    bool      guidance_embed      = false;
    int64_t   approximator_in_dim = 64;
    int64_t   approximator_hidden = 5120; // the same in every released model
    bool      disable_bias        = false; // no bias on the input, output and block linears
    bool      shared_modulation   = false; // one modulation per stream kind for every block
    bool      use_txt_norm        = false; // RMS norm on the text tokens before txt_in
    bool      yak_mlp             = false;
    bool      silu_gated_mlp      = false;
    float     ref_index_scale     = 1.0f;
    int64_t   nerf_hidden_size    = 64;
    int       nerf_mlp_ratio      = 4;
    int       nerf_depth          = 4;
    int       nerf_max_freqs      = 8;
    bool      x0_prediction       = false; // the pixel model predicts the clean image
    bool      fake_patch_x2       = false; // patch embedding on a half-size image with half the kernel
    bool      has_pulid           = false;
    int       pulid_double_interval = 2;
    int       pulid_single_interval = 4;

    // The defaults with the version's changes applied.
    static FluxConfig preset(VXVersion version);

    // The preset, then the sizes and switches the tensors under `prefix`
    // describe. A pixel-model patch kernel that is neither the patch size nor
    // half of it throws std::runtime_error naming the tensor.
    static FluxConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                          VXVersion version);

    // Identity cross-attention blocks: one after every pulid_double_interval-th
    // double block and every pulid_single_interval-th single block.
    int pulid_block_count() const;
};

// The widths of the Flux-family network that no stored shape gives; tests
// replace them through the network override registered as "flux".
struct FluxFixedWidths {
    int64_t approximator_hidden = 5120;
};

// Model arguments of the Flux runner, read from the key=value text given with
// the model; invalid values are warned about and keep the default, keys of
// other components are ignored.
struct FluxModelArgs {
    bool use_dit_mask = true; // "chroma_use_dit_mask": pass the Chroma text mask to the network

    static FluxModelArgs parse(const std::string& model_args);
};

} // namespace Flux
