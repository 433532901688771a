// The generation context's per-call switches: set by the pipeline for the
// generation under way and read by the networks it runs (wrap-around axes,
// the AnimateDiff frame count, the autoencoder tiling).
#pragma once

#include <cstdint>

#include "core/records/config_records.h"

struct EngineCallSwitches {
    bool circular_x            = false;
    bool circular_y            = false;
    int32_t animatediff_frames = 0;
    vx::TilingConfig vae_tiling;
};
