// Host-side positional tables of the pixel-space transformers. A rotary table
// is a flat vector of rows, one row per position; a row holds for each rotated
// feature pair the four entries (cos a, -sin a, sin a, cos a) of its rotation,
// i.e. a host tensor [2, 2, pairs, positions].
#pragma once

#include <cstdint>
#include <vector>

#include "model/common/rope.h"

namespace Pid {

// Positions 0 .. n-1, dim/2 frequencies 1 / theta^(2i/dim): n rows of dim/2
// pairs. dim must be even (fatal).
std::vector<float> make_rope_1d(int n, int dim, float theta);

// The absolute position of every pixel of an H x W image in row-major order:
// dim/2 values for the column followed by dim/2 for the row, each [sin...,
// cos...] with maximum period 10000; H·W·dim floats ([dim, H·W, 1]). dim must
// be a multiple of 4 (fatal).
std::vector<float> make_pixel_abs_pos(int H, int W, int dim);

// The 2-D rotary record of an h x w patch grid (rows outer) for heads of
// width dim: row and column positions both span 0 .. extent whatever the grid
// (a single row or column sits at 0). For each of the dim/4 exponents
// e_k (0 .. (dim/2 - 2)/(dim/2), evenly spaced) the column pair turns at
// 1 / (theta·sc)^e_k, then the row pair at 1 / (theta·sr)^e_k, where
// sc = (w / ref_w)^q and sr = (h / ref_h)^q with q = (dim/2) / (dim/2 - 2)
// (no scaling when dim < 6 or a reference side is below 1). Ids are
// (0, row position, column position); one image region spans all tokens with
// extents step·h and step·w. dim must be a multiple of 4 (fatal).
Rope::Embedding make_rope_2d(int64_t h, int64_t w, int64_t dim, float theta, float extent, int64_t ref_h,
                             int64_t ref_w);

} // namespace Pid

namespace Iris {

// The 2-D rotary table of an h x w patch grid (rows outer) for heads of width
// d: the longer side spans the coordinates 0 .. 16; for each k < d/4 at
// frequency 10000^(-4k/d) the column pair, then the row pair: h·w rows of
// 2·floor(d/4) pairs; empty when h < 1, w < 1 or d < 4.
std::vector<float> image_rope(int64_t h, int64_t w, int64_t d);

} // namespace Iris
