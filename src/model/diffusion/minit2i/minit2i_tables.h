// Host-side position tables of the MiniT2I transformer: the 2-D sine-cosine
// embedding added to the image tokens and the rotary tables of the text and
// image positions. Rotary tables hold cos a, -sin a, sin a, cos a per token
// and frequency (extents [2, 2, head_dim/2, tokens]).
#pragma once

#include <cstdint>
#include <vector>

#include "model/common/rope.h"

namespace MiniT2I {

// [dim, grid*grid, 1]: per token t = y*grid + x the quarters sin(w_k x),
// cos(w_k x), sin(w_k y), cos(w_k y), w_k = 10000^(-k/(dim/4)).
// Throws std::invalid_argument unless dim is a positive multiple of 4.
std::vector<float> make_2d_sincos_pos_embed(int64_t grid, int64_t dim);

// [2, 2, head_dim/2, length]: positions 0, 1, ... at the frequencies
// 10000^(-k (head_dim-2)/head_dim/(head_dim/2-1)).
std::vector<float> make_text_rope(int64_t length, int64_t head_dim);

// The grid*grid image tokens in raster order: the first head_dim/4 pairs
// rotate by the row, the next head_dim/4 by the column, at the frequencies
// 10000^(-2k/(head_dim/2)). Throws std::invalid_argument unless head_dim is a
// positive multiple of 4.
Rope::Embedding make_vision_rope(int64_t grid, int64_t head_dim);

} // namespace MiniT2I
