// The rotary table of a vision encoder's patch tokens.
#include <algorithm>
#include <cstdint>

#include "ggml.h"
#include "model/common/rope.h"

namespace Rope {

std::vector<float> gen_qwen2vl_pe(int grid_h, int grid_w, int merge_size, const std::vector<int>& block_slots,
                                  int theta, const std::vector<int>& axes_dim) {
    const int64_t m = merge_size;
    std::vector<std::vector<float>> ids(static_cast<size_t>(std::max<int64_t>(int64_t{grid_h} * grid_w, 0)),
                                        std::vector<float>(2, 0.0f));
    if (grid_h >= 1 && grid_w >= 1 && m >= 1) {
        // Merge blocks in raster order, the patches of each block in raster
        // order; block b's patches land at slot block_slots[b] · m · m onward.
        int64_t k = 0;
        for (int64_t ih = 0; ih < grid_h; ih += m) {
            for (int64_t iw = 0; iw < grid_w; iw += m) {
                for (int64_t iy = 0; iy < m; ++iy) {
                    for (int64_t ix = 0; ix < m; ++ix, ++k) {
                        const size_t q = static_cast<size_t>(k / (m * m));
                        GGML_ASSERT(q < block_slots.size());
                        const int64_t i = block_slots[q] * m * m + k % (m * m);
                        GGML_ASSERT(i >= 0);
                        GGML_ASSERT(i < grid_h * grid_w);
                        ids[static_cast<size_t>(i)] = {static_cast<float>(ih + iy), static_cast<float>(iw + ix)};
                    }
                }
            }
        }
    }
    return embed_nd(ids, 1, static_cast<float>(theta), axes_dim, EmbedNDLayout::RotationMatrix, nullptr);
}

} // namespace Rope
