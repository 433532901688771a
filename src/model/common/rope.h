// Rotary position tables and the position ids they are built from.
//
// The transformers rotate query and key vectors by angles that depend on each
// token's position on several axes. The angles are computed here, on the host
// in single precision, once per input shape; the graph receives the finished
// table as an input tensor.
//
// Position ids: one vector of floats per token, one value per rotary axis. A
// list for batch size bs is bs consecutive blocks of equal length. Image tokens
// carry axis 0 the image index (0 for the image being generated), axis 1 the
// row, axis 2 the column, further axes 0; text tokens come first.
//
// A family's table generator:
//   1. makes a value-initialised Embedding and sets batch_size and layout;
//   2. fills ids and positions (gen_flux_img_ids, concat_ids, ... or ids of
//      its own, with positions.token_count set to the text length first);
//   3. values = embed_nd(ids, batch_size, theta, axes_dim, layout, &frequencies);
//   4. hands the record to DiffusionModelRunner::finish_rope_pe, which makes
//      the wrapped axes periodic when the request asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "registry/ref_index_mode.h"

namespace Rope {

// Value order of a table with R rows and E frequency columns.
//   RotationMatrix: per row and column cos, -sin, sin, cos (extents 2, 2, E, R).
//   SplitCosSin:    a cosine plane of R rows of 2E values (each column's cosine
//                   twice side by side), then the sine plane in the same order.
// Any value other than SplitCosSin is read as RotationMatrix.
enum class EmbedNDLayout : int32_t {
    RotationMatrix = 0,
    SplitCosSin    = 1,
};

// One table column: the id axis it rotates by and its angular frequency
// (radians per unit of position).
struct Frequency {
    size_t axis = 0;
    float value = 0.0f;
};

// The tokens of one image inside one batch item's sequence, and its token
// grid. The row and column travel on id axes y_axis and x_axis.
struct SpatialRegion {
    size_t begin   = 0;
    size_t count   = 0;
    float height   = 0.0f;
    float width    = 0.0f;
    int32_t y_axis = 1;
    int32_t x_axis = 2;
};

// The image regions of one batch item's sequence, in the order the generators
// appended them, and the number of tokens accounted for so far (set to the
// text length before the first image generator runs).
struct PositionLayout {
    std::vector<SpatialRegion> regions;
    size_t token_count = 0;
};

// One rotary table being assembled: values in `layout` order, the ids they
// were made from (batch-major), the image regions, one Frequency per column.
// Handed on by moving.
struct Embedding {
    std::vector<float> values;
    std::vector<std::vector<float>> ids;
    PositionLayout positions;
    std::vector<Frequency> frequencies;
    EmbedNDLayout layout = EmbedNDLayout::RotationMatrix;
    int32_t batch_size   = 0;
};

// ---- tables --------------------------------------------------------------------------------

// The rotary table of `ids` (bs blocks of N / bs tokens; every block gets the
// rows of the first block's ids). Axis i contributes axes_dim[i] / 2 columns
// with frequencies theta^(-k·(d-2)/d/(half-1)). When `frequencies` is given it
// is replaced by one entry per column. Fewer ids than bs give an empty table.
std::vector<float> embed_nd(const std::vector<std::vector<float>>& ids, int bs, float theta,
                            const std::vector<int>& axes_dim, EmbedNDLayout layout = EmbedNDLayout::RotationMatrix,
                            std::vector<Frequency>* frequencies = nullptr);

// One row per position: cos a, -sin a, sin a, cos a for a = position · frequency.
std::vector<std::vector<float>> rope(const std::vector<float>& positions, const std::vector<float>& frequencies);

// result[c][r] = rows[r][c]; the first row's length gives the column count.
std::vector<std::vector<float>> transpose(const std::vector<std::vector<float>>& rows);

// ---- image-grid position ids ---------------------------------------------------------------

// Ids of an h x w latent cut into p x p patches (the grid rounds to whole
// patches, halves upward): (index, row_offset + row, col_offset + column,
// 0, ...) in raster order, repeated bs times. With a layout, the image's
// region is recorded at its token_count, which then advances by the image's
// tokens (once, not per batch item).
std::vector<std::vector<float>> gen_flux_img_ids(int h, int w, int patch_size, int bs, int axes_dim_num,
                                                 int index = 0, int h_offset = 0, int w_offset = 0,
                                                 PositionLayout* positions = nullptr);

// A and B joined per batch item: [A_0, B_0, A_1, B_1, ...].
std::vector<std::vector<float>> concat_ids(const std::vector<std::vector<float>>& a,
                                           const std::vector<std::vector<float>>& b, int bs);

// The per-image step of the Mage Flow ids: an h x w token grid centred on
// (0, 0) (rows -ceil(h/2) ... floor(h/2) - 1), recorded in the embedding's
// positions.
class MageFlowImageIds {
public:
    MageFlowImageIds(Embedding& embedding, int bs, int axes_dim_num)
        : embedding_(embedding), bs_(bs), axes_dim_num_(axes_dim_num) {}

    std::vector<std::vector<float>> operator()(int h, int w, int index) const;

private:
    Embedding& embedding_;
    int bs_;
    int axes_dim_num_;
};

// The Mage Flow table before the circular adjustment: context_len zero text
// ids, the h x w image (index 0), then each reference grid {h, w} with index
// k + 1.
Embedding gen_mage_flow_pe(int h, int w, const std::vector<std::pair<int, int>>& ref_grids, int bs, int context_len,
                           float theta, const std::vector<int>& axes_dim);

// ---- video latents ------------------------------------------------------------------------

// The RotationMatrix table of a T x H x W video latent cut into pt x ph x pw
// patches (grid (T + pt/2) / pt and likewise, integer division; a patch size
// of 0 gives no tokens), tokens frame-major then row then column. Each row
// holds the entries of axes_dim[0] / 2 frame frequencies, then axes_dim[1] / 2
// row and axes_dim[2] / 2 column frequencies; frames are numbered from
// `frame_offset`. Axes of dimension 1 or less add no entries.
std::vector<float> gen_wan_pe(int T, int H, int W, int pt, int ph, int pw, int theta,
                              const std::vector<int>& axes_dim, int frame_offset = 0);

// ---- vision patches ------------------------------------------------------------------------

// The two-axis (row, column) table of a vision encoder's patch grid, tokens in
// the encoder's order: merge blocks of m x m patches, block b at slot
// block_slots[b] (a permutation of the raster-ordered blocks), its patches in
// raster order. Batch size 1, RotationMatrix.
std::vector<float> gen_qwen2vl_pe(int grid_h, int grid_w, int merge_size, const std::vector<int>& block_slots,
                                  int theta, const std::vector<int>& axes_dim);

// ---- multi-axis sections -------------------------------------------------------------------

// The head_dim/2 frequencies of a rotary table whose columns interleave three
// position axes: frequency i is theta^(-2i/head_dim) (as embed_nd spaces one
// axis of head_dim); i mod 3 == 1 below 3·mrope_section[1] rotates by axis 1,
// i mod 3 == 2 below 3·mrope_section[2] by axis 2, every other one by axis 0.
// head_dim must be even and mrope_section hold at least three entries.
std::vector<Frequency> mrope_frequencies(int64_t head_dim, float theta, const std::vector<int32_t>& mrope_section);

// The RotationMatrix table of one batch item: per token of `ids` and per
// frequency, cos a, -sin a, sin a, cos a for a = ids[token][axis] · value.
std::vector<float> embed_frequencies(const std::vector<std::vector<float>>& ids,
                                     const std::vector<Frequency>& frequencies);

} // namespace Rope
