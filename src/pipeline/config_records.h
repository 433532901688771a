// Plain configuration records of the diffusion engine, with their defaults.
#pragma once

#include <limits>
#include <string>

#include "veltrix.h"

namespace vx {

// Autoencoder tiling settings ("vae_tiling." keys).
struct TilingConfig {
    bool enabled         = false; // tile spatially
    bool temporal_tiling = false; // also tile along time
    int tile_size_w      = 0;     // tile size in image pixels; 0 lets the autoencoder choose
    int tile_size_h      = 0;
    float target_overlap = 0.5f;  // overlap as a fraction of a tile
    float rel_size_w     = 0.0f;  // relative tile size; 0: the absolute sizes apply
    float rel_size_h     = 0.0f;
    std::string extra_tiling_args; // key=value items, e.g. temporal window settings
};

// Step-cache settings ("cache." keys). The reuse threshold left at +infinity
// means: the default of the chosen cache.
struct CacheConfig {
    vx_cache_mode_t mode            = VX_CACHE_DISABLED;
    float reuse_threshold           = std::numeric_limits<float>::infinity();
    float start_percent             = 0.15f;
    float end_percent               = 0.95f;
    float error_decay_rate          = 1.0f;
    bool use_relative_threshold     = true;
    bool reset_error_on_compute     = true;
    int fn_compute_blocks           = 8;
    int bn_compute_blocks           = 0;
    float residual_diff_threshold   = 0.08f;
    int max_warmup_steps            = 8;
    int max_cached_steps            = -1;
    int max_continuous_cached_steps = -1;
    int taylorseer_n_derivatives    = 1;
    int taylorseer_skip_interval    = 1;
    const char* scm_mask            = nullptr; // comma-separated ints
    bool scm_policy_dynamic         = true;
    float spectrum_w                = 0.4f;
    int spectrum_m                  = 3;
    float spectrum_lam              = 1.0f;
    int spectrum_window_size        = 2;
    float spectrum_flex_window      = 0.5f;
    int spectrum_warmup_steps       = 4;
    float spectrum_stop_percent     = 0.9f;
};

} // namespace vx
