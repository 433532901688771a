// Multi-axis rotary positions of a HiDream O1 token sequence: chat text
// advances one position per token on every axis, each image block gets a
// grid of positions. The first block of the diffusion branch (the image being
// generated) sits at the fixed offset 4096 whatever the prompt's length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace HiDreamO1 {

// Opens an image block.
inline constexpr int32_t VISION_START_TOKEN_ID = 151652;
// One image position (the id of "<|image_pad|>").
inline constexpr int32_t IMAGE_TOKEN_ID = 151655;
// Where the first diffusion block's grid starts.
inline constexpr int32_t IMAGE_POSITION_OFFSET = 4096;

// (frames, rows, columns) of one image block.
using Grid = std::array<int32_t, 3>;

// Block kinds: a vision-encoder image inside the chat text, or a block of the
// diffusion branch (its own start id is its first grid token).
inline constexpr int32_t BLOCK_VISION    = 0;
inline constexpr int32_t BLOCK_DIFFUSION = 1;

// ids: the expanded sequence (chat tokens with every vision image widened to
// its grid of IMAGE_TOKEN_ID, then the diffusion blocks, each its start id and
// rows·columns − 1 image ids); grids and kinds: one entry per image block in
// sequence order. Returns 4·n values: temporal, height and width positions,
// then n zeros; nothing when the blocks do not fit the sequence (more runs of
// image ids than grids, or a walk that does not give one position per token).
std::optional<std::vector<int32_t>> try_build_position_ids(const std::vector<int32_t>& input_ids,
                                                           const std::vector<Grid>& grids,
                                                           const std::vector<int32_t>& kinds);

// try_build_position_ids for a sequence its caller has built to fit; a
// sequence that does not fit is a caller error (assertion).
std::vector<int32_t> build_position_ids(const std::vector<int32_t>& input_ids, const std::vector<Grid>& grids,
                                        const std::vector<int32_t>& kinds);

} // namespace HiDreamO1
