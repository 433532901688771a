// Plain configuration records of the diffusion engine, with their defaults.
#pragma once

#include <string>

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

} // namespace vx
