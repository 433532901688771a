// Temporal tiling of video autoencoder passes: the window settings read from
// the tiling text, the window planner, and the driver that runs a window
// function and cross-fades the windows into one clip.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/records/config_records.h"
#include "core/tensor/tensor.h"

struct VAETemporalTilingConfig {
    int32_t tile_frames   = 4; // frames per window, at least 1
    int32_t overlap       = 1; // frames shared by neighbouring windows
    int32_t decode_frames = 1; // carried for video autoencoders that read it
};

struct VAETemporalTile {
    int index       = 0;
    int64_t start   = 0;     // first input frame
    int64_t end     = 0;     // one past the last input frame
    int overlap     = 0;     // frames shared with the next window; 0 for the last
    bool is_first   = false;
    bool is_last    = false;
};

struct VAETemporalTilePlan {
    int tile_frames = 1; // effective
    int overlap     = 0; // effective
    int stride      = 1; // start-to-start distance
    std::vector<VAETemporalTile> tiles;
};

// Window settings from the defaults and the "temporal_*" items of the tiling text.
VAETemporalTilingConfig resolve_vae_temporal_tiling_config(const vx::TilingConfig& tiling, int default_tile_frames,
                                                           int default_overlap);

VAETemporalTilePlan make_vae_temporal_tile_plan(int64_t total_frames, const VAETemporalTilingConfig& config);

using TemporalTileFunction = std::function<vx::Tensor<float>(const vx::Tensor<float>&, const VAETemporalTile&)>;

// Runs tile_fn on each window of x (frames along the third extent) and blends
// the windows' outputs; `desc` names the autoencoder in log lines. Empty on
// failure.
vx::Tensor<float> process_vae_temporal_tiles_blended(const vx::Tensor<float>& x, const VAETemporalTilePlan& plan,
                                                     const std::function<int64_t(int64_t)>& output_frames_for,
                                                     const std::function<int64_t(int64_t)>& output_offset_for,
                                                     const TemporalTileFunction& tile_fn,
                                                     const std::string& desc = std::string());
// The same with output_frames_for(n) = (n - 1) * scale + 1 and
// output_offset_for(s) = s * scale.
vx::Tensor<float> process_vae_temporal_tiles_blended(const vx::Tensor<float>& x, const VAETemporalTilePlan& plan,
                                                     int output_scale, const TemporalTileFunction& tile_fn,
                                                     const std::string& desc = std::string());
