// Two-dimensional tiling: placing overlapping tiles along an axis, and running
// a tensor-to-tensor function tile by tile with the results cross-faded into
// one output of another resolution (autoencoders, image upscalers).
#pragma once

#include <functional>
#include <vector>

#include "core/tensor/tensor.h"

// One tile on one axis, in the planned (smaller) resolution.
struct vx_tiling_span {
    int start          = 0;
    int overlap_before = 0; // shared with the previous tile (on a ring, tile 0 with the last)
    int overlap_after  = 0; // shared with the next tile (on a ring, the last with tile 0)
};

// Tiles of length `tile` along an axis of length `size` overlapping by about
// the fraction `overlap` (in [0, 0.5]); on a ring when `circular`.
std::vector<vx_tiling_span> vx_tiling_plan_axis(int size, int tile, float overlap, bool circular);

using TileFunction = std::function<vx::Tensor<float>(const vx::Tensor<float>&)>;

// Runs fn on overlapping tiles of `input` ([W, H, ...], every element of the
// further extents a plane) and blends the results into an output of
// out_w x out_h (the first two extents of fn's output shape replaced). `scale`
// is the integer ratio of the two resolutions in either direction; tile sizes
// are on the smaller side. Empty when a tile fails or the shapes do not fit.
vx::Tensor<float> process_tiles_2d(const vx::Tensor<float>& input, int out_w, int out_h, int scale, int tile_w,
                                   int tile_h, float overlap, bool circular_x, bool circular_y, const TileFunction& fn,
                                   bool silent = false);
