// The Qwen-Image 2.1 token layout: text runs, reference images at their
// placeholder runs, then the noisy latent, each token with a t, y, x position.

#include <algorithm>
#include <stdexcept>

#include "model/diffusion/qwen_image/qwen_image_2_1_model.h"

namespace QwenImage {

// Runs of equal slot ids become one segment each, and the noisy latent is appended last. With
// slot_ids {0,0,1,0} and sizes {(2,2),(4,4)} the segments are text [0,2), image [2,6), text [6,7)
// and latent [7,23), so prefix_tokens is 7 and total_tokens 23. The t position starts at 0, 2, 4
// and 5 respectively.
QwenImage21Layout QwenImage21Layout::build(int64_t text_len, const std::vector<int>& slot_ids,
                                           const std::vector<std::pair<int64_t, int64_t>>& sizes) {
    if (sizes.empty() || (!slot_ids.empty() && static_cast<int64_t>(slot_ids.size()) != text_len) || text_len < 0) {
        throw std::runtime_error("Qwen Image 2.1: invalid image token layout");
    }
    QwenImage21Layout layout;
    int64_t length = 0;
    float c        = 0.0f; // the t position
    int32_t refs   = 0;    // reference images placed

    auto image = [&](int64_t H, int64_t W, int64_t source_offset, int32_t slot) {
        layout.segments.push_back({length, length + H * W, source_offset, slot});
        Rope::SpatialRegion region;
        region.begin  = static_cast<size_t>(length);
        region.count  = static_cast<size_t>(H * W);
        region.height = static_cast<float>(H);
        region.width  = static_cast<float>(W);
        region.y_axis = 1;
        region.x_axis = 2;
        layout.regions.push_back(region);
        length += H * W;
        for (int64_t r = 0; r < H; r++) {
            for (int64_t q = 0; q < W; q++) {
                // Rows and columns are centred on zero, with the extra one on the negative side: H
                // = 4 gives -2..1 and H = 3 gives -2..0.
                layout.positions.push_back({c, static_cast<float>(r - (H - H / 2)), static_cast<float>(q - (W - W / 2))});
            }
        }
        c += static_cast<float>(std::max(H, W));
    };

    int64_t i = 0;
    while (i < text_len) {
        const int id = slot_ids.empty() ? 0 : slot_ids[i];
        int64_t j    = i + 1;
        while (j < text_len && (slot_ids.empty() ? 0 : slot_ids[j]) == id) {
            j++;
        }
        if (id == 0) {
            layout.segments.push_back({length, length + (j - i), i, -1});
            length += j - i;
            for (int64_t k = i; k < j; k++) {
                layout.positions.push_back({c, c, c});
                c += 1.0f;
            }
        } else {
            // Ids must appear as 1, 2, 3 in order, and an id equal to sizes.size() is refused
            // because the last size is the latent's. Each placeholder stands for four image
            // tokens, so a 2x2 reference needs one.
            if (id != refs + 1 || static_cast<size_t>(id) >= sizes.size() ||
                sizes[refs].first * sizes[refs].second != 4 * (j - i)) {
                throw std::runtime_error("Qwen Image 2.1: vision slots and reference latents must have matching sizes");
            }
            image(sizes[refs].first, sizes[refs].second, i, refs);
            refs = id;
        }
        i = j;
    }
    if (static_cast<size_t>(refs) + 1 != sizes.size()) {
        throw std::runtime_error("Qwen Image 2.1: missing reference image slots");
    }
    // Must be read before the latent is placed, since image() advances length.
    layout.prefix_tokens = length;
    image(sizes.back().first, sizes.back().second, text_len, refs);
    layout.total_tokens = length;
    return layout;
}

} // namespace QwenImage
