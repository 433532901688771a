// The size record of the SenseNova U1.5 network, read from the shapes of the
// checkpoint's tensors, and the names of its two weight sets.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace SenseNovaU1 {

struct SenseNovaU1Config {
    int64_t hidden_size             = 4096;
    int64_t intermediate_size       = 12288;
    int64_t num_layers              = 42;
    int64_t num_heads               = 32;
    int64_t num_kv_heads            = 8;
    int64_t head_dim                = 128; // never read from the weights
    int64_t vocab_size              = 151936;
    int64_t text_rope_ctx_len       = 262144;
    int64_t spatial_rope_ctx_len    = 10000;
    int64_t vision_dim              = 1024;
    int64_t patch_size              = 16;
    int64_t merge_size              = 2;
    int64_t in_channels             = 3;
    int64_t timestep_freq_dim       = 256;
    float   rms_norm_eps            = 1e-6f;
    float   text_rope_theta         = 5000000.0f;
    float   spatial_rope_theta      = 10000.0f;
    float   noise_scale_base_tokens = 64.0f;
    float   noise_scale_max         = 16.0f;
    float   min_noise_level         = 0.02f;
    bool    has_noise_scale_embedder = true;

    // Pixels per image token along each side.
    int64_t image_token_stride() const { return patch_size * merge_size; }

    // The sizes the tensors under `prefix` describe (an empty prefix: the
    // names as they are); missing tensors leave the defaults. Never fails.
    static SenseNovaU1Config detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                 const std::string& prefix);
};

// The two weight sets of every layer: the base weights run over the prompt,
// the "_mot_gen" weights over the image tokens.
enum class Branch : int {
    Understanding = 0,
    Generation    = 1,
};

} // namespace SenseNovaU1
