// The position walk of a HiDream O1 sequence.
#include "conditioning/hidream_o1/hidream_o1_position_ids.h"

#include <algorithm>

#include "ggml.h"

namespace HiDreamO1 {

// Walks the sequence run by run: the text up to the next image id, then that block's whole grid,
// sized from grids and not from the ids. Example: 5 chat ids and a 2×2 diffusion block give n = 9;
// text is 6, m is 5, the chat gets 0..4, and the grid gets t = 4096 throughout with h = 4096,
// 4096, 4097, 4097.
std::optional<std::vector<int32_t>> try_build_position_ids(const std::vector<int32_t>& input_ids,
                                                           const std::vector<Grid>& grids,
                                                           const std::vector<int32_t>& kinds) {
    const int64_t n = static_cast<int64_t>(input_ids.size());
    std::vector<int32_t> out_t, out_h, out_w;
    out_t.reserve(input_ids.size());
    out_h.reserve(input_ids.size());
    out_w.reserve(input_ids.size());
    // Only the temporal axis moves the next start: an image's height and
    // width positions do not push the text after it further.
    int32_t largest_t = -1;
    const auto next_start = [&]() { return out_t.empty() ? 0 : largest_t + 1; };
    const auto append = [&](int32_t t, int32_t h, int32_t w) {
        out_t.push_back(t);
        out_h.push_back(h);
        out_w.push_back(w);
        largest_t = out_t.size() == 1 ? t : std::max(largest_t, t);
    };

    int64_t st       = 0;
    size_t  block    = 0;
    int32_t reserved = IMAGE_POSITION_OFFSET;
    while (st < n) {
        const auto    found = std::find(input_ids.begin() + st, input_ids.end(), IMAGE_TOKEN_ID);
        const int32_t start = next_start();
        if (found == input_ids.end()) {
            for (int64_t i = 0; i < n - st; ++i) {
                const int32_t p = start + static_cast<int32_t>(i);
                append(p, p, p);
            }
            break;
        }
        if (block >= grids.size() || block >= kinds.size()) {
            return std::nullopt;
        }
        const int64_t text = (found - input_ids.begin()) - st;
        const int32_t kind = kinds[block];
        // A diffusion block's start id ends the text run but is its first grid token.
        const int64_t m = text - kind;
        for (int64_t i = 0; i < m; ++i) {
            const int32_t p = start + static_cast<int32_t>(i);
            append(p, p, p);
        }
        int32_t base = 0;
        if (kind == BLOCK_VISION) {
            base = start + static_cast<int32_t>(std::max<int64_t>(m, 0));
        } else {
            // The first diffusion block uses up the reserved offset; a later one begins one past
            // the largest temporal position, 4097 after a one-frame block at 4096.
            base     = reserved != 0 ? reserved : start;
            reserved = 0;
        }
        const auto [gt, gh, gw] = grids[block];
        // With a negative side the loops would write nothing, while the product further down could
        // move st backwards.
        if (gt < 0 || gh < 0 || gw < 0) {
            return std::nullopt;
        }
        for (int32_t f = 0; f < gt; ++f) {
            for (int32_t r = 0; r < gh; ++r) {
                for (int32_t c = 0; c < gw; ++c) {
                    append(base + f, base + r, base + c);
                }
            }
        }
        // For a diffusion block both text and the grid count the start id, so st lands one id past
        // the block, beyond the next block's start id. That next block then has text = 0 and m =
        // -1, writes no text, and its grid still covers its start id.
        st += int64_t{gt} * gh * gw + text;
        ++block;
    }
    // Grid sizes are not compared with the runs of image ids during the walk; this total is the
    // check on them.
    if (static_cast<int64_t>(out_t.size()) != n) {
        return std::nullopt;
    }
    std::vector<int32_t> out;
    out.reserve(4 * input_ids.size());
    out.insert(out.end(), out_t.begin(), out_t.end());
    out.insert(out.end(), out_h.begin(), out_h.end());
    out.insert(out.end(), out_w.begin(), out_w.end());
    out.insert(out.end(), input_ids.size(), 0);
    return out;
}

std::vector<int32_t> build_position_ids(const std::vector<int32_t>& input_ids, const std::vector<Grid>& grids,
                                        const std::vector<int32_t>& kinds) {
    std::optional<std::vector<int32_t>> out = try_build_position_ids(input_ids, grids, kinds);
    GGML_ASSERT(out.has_value() && "out_t.size() == input_ids.size()");
    // Returning *out without the move would copy the vector.
    return std::move(*out);
}

} // namespace HiDreamO1
