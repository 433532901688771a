// The rotary table of the video transformers that place each patch token by
// frame, row and column.

#include <cstddef>
#include <utility>
#include <vector>

#include "model/common/rope.h"

namespace Rope {

namespace {

// n evenly spaced single-precision values from start to end (start alone for n == 1).
std::vector<float> linspace(float start, float end, int n) {
    std::vector<float> values(static_cast<size_t>(n > 0 ? n : 0));
    if (n == 1) {
        values[0] = start;
    } else if (n > 1) {
        // Dividing by n - 1 is why a single value has its own branch.
        const float step = (end - start) / static_cast<float>(n - 1);
        for (int i = 0; i < n; ++i) {
            values[static_cast<size_t>(i)] = start + static_cast<float>(i) * step;
        }
    }
    return values;
}

// Rounds to the nearest whole patch: extent 61 with patch 2 gives 62 / 2 = 31. A patch of zero or
// less gives 0, which gen_wan_pe turns into an empty table.
int grid_len(int extent, int patch) { return patch > 0 ? (extent + patch / 2) / patch : 0; }

} // namespace

std::vector<float> gen_wan_pe(int T, int H, int W, int pt, int ph, int pw, int theta,
                              const std::vector<int>& axes_dim, int frame_offset) {
    const int t = grid_len(T, pt), h = grid_len(H, ph), w = grid_len(W, pw);
    // Also keeps negative lengths away from the size_t product in the reserve below.
    if (t <= 0 || h <= 0 || w <= 0) {
        return {};
    }
    // Only the frame axis is shifted: offset 30 with 21 frames gives positions 30 to 50, while
    // rows and columns start at 0.
    const std::vector<float> frames = linspace(static_cast<float>(frame_offset),
                                               static_cast<float>(frame_offset + t - 1), t);
    const std::vector<float> rows    = linspace(0.0f, static_cast<float>(h - 1), h);
    const std::vector<float> columns = linspace(0.0f, static_cast<float>(w - 1), w);

    std::vector<std::vector<float>> ids;
    ids.reserve(static_cast<size_t>(t) * h * w);
    for (int ti = 0; ti < t; ++ti) {
        for (int hi = 0; hi < h; ++hi) {
            for (int wi = 0; wi < w; ++wi) {
                std::vector<float> id(axes_dim.size(), 0.0f);
                // The id has as many entries as axes_dim, so each slot is written only if it
                // exists; entries beyond the third stay 0.
                if (!id.empty()) {
                    id[0] = frames[static_cast<size_t>(ti)];
                }
                if (id.size() > 1) {
                    id[1] = rows[static_cast<size_t>(hi)];
                }
                if (id.size() > 2) {
                    id[2] = columns[static_cast<size_t>(wi)];
                }
                ids.push_back(std::move(id));
            }
        }
    }
    // One batch item in the default RotationMatrix order; the token order is that of the loops
    // above, with the column running fastest.
    return embed_nd(ids, 1, static_cast<float>(theta), axes_dim);
}

} // namespace Rope
