// Position ids of image-token grids and their joining per batch item.
#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "model/common/rope.h"

namespace Rope {

namespace {

// len values from offset to offset + len - 1, as single-precision steps taken
// with one fused multiply-add each (exact for sizes and offsets below 2^24).
std::vector<float> grid_line(int offset, int len) {
    // A negative length counts as zero and yields an empty line.
    std::vector<float> values(static_cast<size_t>(std::max(len, 0)));
    if (len == 1) {
        values[0] = static_cast<float>(offset);
    } else if (len > 1) {
        const float start = static_cast<float>(offset);
        // The step comes out as 1: offset 5 and len 4 give (9 - 1 - 5) / 3. A len of 1 would
        // divide by zero here, hence its own branch.
        const float step  = (static_cast<float>(offset + len) - 1.0f - start) / static_cast<float>(len - 1);
        for (int k = 0; k < len; ++k) {
            values[static_cast<size_t>(k)] = std::fma(static_cast<float>(k), step, start);
        }
    }
    return values;
}

void record_region(PositionLayout& positions, size_t count, int height, int width) {
    // The region begins at the count before it is advanced, so successive calls describe adjacent
    // images. The 1 and 2 are the id slots into which both generators here write row and column.
    positions.regions.push_back(
        {positions.token_count, count, static_cast<float>(height), static_cast<float>(width), 1, 2});
    positions.token_count += count;
}

} // namespace

std::vector<std::vector<float>> gen_flux_img_ids(int h, int w, int patch_size, int bs, int axes_dim_num, int index,
                                                 int h_offset, int w_offset, PositionLayout* positions) {
    // Three axes are the minimum because slots 0, 1 and 2 of each id are written without further
    // checks.
    GGML_ASSERT(patch_size >= 1 && bs >= 1 && axes_dim_num >= 3);
    // With patch size 2, h 33 gives 34 / 2 = 17 rows; with patch size 4, h 5 gives 1 row and h 6
    // gives 2.
    const int h_len = std::max((h + patch_size / 2) / patch_size, 0);
    const int w_len = std::max((w + patch_size / 2) / patch_size, 0);
    const size_t n  = static_cast<size_t>(h_len) * static_cast<size_t>(w_len);
    if (positions != nullptr) {
        record_region(*positions, n, h_len, w_len);
    }

    const std::vector<float> rows = grid_line(h_offset, h_len);
    const std::vector<float> cols = grid_line(w_offset, w_len);
    std::vector<std::vector<float>> ids(n * static_cast<size_t>(bs), std::vector<float>(axes_dim_num, 0.0f));
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t j = 0; j < cols.size(); ++j) {
            std::vector<float>& id = ids[i * cols.size() + j];
            id[0]                  = static_cast<float>(index);
            id[1]                  = rows[i];
            id[2]                  = cols[j];
        }
    }
    for (int b = 1; b < bs; ++b) {
        // The vector already has its full size, so the copy neither reallocates nor overlaps its
        // source.
        std::copy_n(ids.begin(), n, ids.begin() + static_cast<ptrdiff_t>(n * b));
    }
    return ids;
}

std::vector<std::vector<float>> concat_ids(const std::vector<std::vector<float>>& a,
                                           const std::vector<std::vector<float>>& b, int bs) {
    GGML_ASSERT(bs >= 1);
    // Each list is split by its own length, and a remainder is dropped. With bs 2, two ids in a
    // and four in b give a0 b0 b1 a1 b2 b3.
    const size_t a_len = a.size() / static_cast<size_t>(bs);
    const size_t b_len = b.size() / static_cast<size_t>(bs);
    std::vector<std::vector<float>> ids;
    ids.reserve(a.size() + b.size());
    for (size_t k = 0; k < static_cast<size_t>(bs); ++k) {
        ids.insert(ids.end(), a.begin() + k * a_len, a.begin() + (k + 1) * a_len);
        ids.insert(ids.end(), b.begin() + k * b_len, b.begin() + (k + 1) * b_len);
    }
    return ids;
}

std::vector<std::vector<float>> MageFlowImageIds::operator()(int h, int w, int index) const {
    GGML_ASSERT(axes_dim_num_ >= 3);
    // The clamp precedes both the token count and the recorded region, so a negative size gives an
    // empty region and no ids.
    h              = std::max(h, 0);
    w              = std::max(w, 0);
    const int bs   = std::max(bs_, 0);
    const size_t n = static_cast<size_t>(h) * static_cast<size_t>(w);
    std::vector<std::vector<float>> ids(n * static_cast<size_t>(bs), std::vector<float>(axes_dim_num_, 0.0f));
    record_region(embedding_.positions, n, h, w);

    // Rows -ceil(h/2) ... floor(h/2) - 1, columns likewise.
    size_t t = 0;
    for (int k = 0; k < bs; ++k) {
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < w; ++j, ++t) {
                ids[t][0] = static_cast<float>(index);
                // Height 5 gives rows -3 to 1, height 4 gives -2 to 1.
                ids[t][1] = static_cast<float>(i + h / 2 - h);
                ids[t][2] = static_cast<float>(j + w / 2 - w);
            }
        }
    }
    return ids;
}

Embedding gen_mage_flow_pe(int h, int w, const std::vector<std::pair<int, int>>& ref_grids, int bs, int context_len,
                           float theta, const std::vector<int>& axes_dim) {
    const int axes_dim_num = static_cast<int>(axes_dim.size());
    Embedding embedding;
    embedding.batch_size            = bs;
    // Must be set before image_ids runs, since the first region begins at this count.
    embedding.positions.token_count = static_cast<size_t>(std::max(context_len, 0));

    // Holds a reference to the local embedding, so each call below adds its region to the record
    // that is returned.
    const MageFlowImageIds image_ids(embedding, bs, axes_dim_num);
    std::vector<std::vector<float>> ids(embedding.positions.token_count * static_cast<size_t>(std::max(bs, 0)),
                                        std::vector<float>(axes_dim_num, 0.0f));
    ids = concat_ids(ids, image_ids(h, w, 0), bs);
    for (size_t k = 0; k < ref_grids.size(); ++k) {
        // Joining per batch item puts each reference at the end of every item's sequence, in the
        // same order in which its region was recorded. Joining in another order would make the
        // regions point at the wrong tokens.
        ids = concat_ids(ids, image_ids(ref_grids[k].first, ref_grids[k].second, static_cast<int>(k) + 1), bs);
    }
    embedding.ids    = std::move(ids);
    embedding.values = embed_nd(embedding.ids, bs, theta, axes_dim, embedding.layout, &embedding.frequencies);
    return embedding;
}

} // namespace Rope
