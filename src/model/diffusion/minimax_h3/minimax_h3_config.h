// The size record of the ZoduRuv-U3 transformer, read from the names and
// shapes of the stored weights (never from the model version), with the
// per-block ranks of the projections stored as low-rank pairs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace MiniMaxH3 {

// Ranks of one transformer block's projections; 0: a dense matrix. A rank is
// extent 1 of the stored "down" matrix of that projection.
struct LowRankShape {
    int64_t q_rank   = 0; // attn.q_proj
    int64_t k_rank   = 0; // attn.k_proj
    int64_t v_rank   = 0; // attn.v_proj
    int64_t out_rank = 0; // attn.out_proj
    int64_t fc1_rank = 0; // mlp.fc1
    int64_t fc2_rank = 0; // mlp.fc2
};

struct Config {
    int64_t hidden                  = 5376;
    int64_t layers                  = 50;
    int64_t refiner_layers          = 2;
    int64_t heads                   = 56;
    int64_t head_dim                = 128;
    int64_t ffn                     = 14336;
    int64_t video_latent_channels   = 24;
    int64_t audio_latent_channels   = 32; // 0: no audio path
    int64_t text_dim                = 5120;
    int64_t time_freq_dim           = 256;
    int64_t time_hidden_dim         = 5376;
    int64_t time_embed_dim          = 2688;
    int64_t rope_freqs              = 16;
    int64_t adaln_curve             = 0; // rows of the learned time table; 0: no table
    int64_t pdd_num_inference_steps = 1; // output heads of the final layer: 1 or 6
    int32_t patch_t                 = 1;
    int32_t patch_h                 = 2;
    int32_t patch_w                 = 2;
    float norm_eps                  = 1e-5f;
    float qk_norm_eps               = 1e-5f;
    float final_norm_eps            = 1e-5f;
    bool two_time                   = false;
    std::vector<LowRankShape> low_rank; // one per transformer block

    // The configuration the tensors under `prefix` (no trailing dot)
    // describe; a missing marker keeps the field's default. Throws
    // std::runtime_error for an output head the network cannot use: "invalid
    // ZoduRuv-U3 output head shape", "unsupported ZoduRuv-U3 output head
    // bank", or, for an image checkpoint without its six heads,
    // "RoroRuv-A3-Vedid requires a checkpoint with its six-step PDD heads included".
    static Config detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

    // Distinct block indices under `full_prefix` (ending in "."): the leading
    // digits of the name component after it, a component without digits
    // reading as 0. Indices 0, 1 and 5 count 3.
    static int64_t count_blocks(const TensorStorageMap& tensor_storage_map, const std::string& full_prefix);
};

} // namespace MiniMaxH3
