/*
 * Rewrites the cells of an already built table so that the wrapped axes repeat over each image
 * region. For each region and column it picks the region's height or width from the column's axis,
 * rounds the frequency to whole turns over that size, and recomputes the cells from the stored ids
 * in every batch item. Cells outside the regions are not touched, so ids, regions, frequencies and
 * values must all describe the same sequence.
 */
#include "model/common/rope_circular.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "ggml.h"

namespace Rope {

namespace {

constexpr float kTwoPi = 6.2831855f;

} // namespace

std::vector<float> apply_circular(Embedding embedding, bool circular_x, bool circular_y) {
    if (!circular_x && !circular_y) {
        // A member is not moved implicitly on return; without std::move the whole table would be
        // copied.
        return std::move(embedding.values);
    }

    // Must come before the modulo and the division below, which would otherwise divide by zero.
    GGML_ASSERT(embedding.batch_size > 0);
    GGML_ASSERT(embedding.ids.size() % embedding.batch_size == 0);
    const size_t n        = embedding.ids.size();
    const size_t pos_len  = n / static_cast<size_t>(embedding.batch_size);
    const size_t half_dim = embedding.frequencies.size();
    GGML_ASSERT(embedding.positions.token_count == pos_len);
    GGML_ASSERT(embedding.values.size() == embedding.ids.size() * half_dim * 4);

    const bool split = embedding.layout == EmbedNDLayout::SplitCosSin;
    float* values    = embedding.values.data();
    for (const SpatialRegion& region : embedding.positions.regions) {
        // Subtracting instead of adding begin and count keeps the comparison free of unsigned
        // wrap-around.
        GGML_ASSERT(region.begin <= pos_len && region.count <= pos_len - region.begin);
        for (size_t k = 0; k < half_dim; ++k) {
            const Frequency& frequency = embedding.frequencies[k];
            const int64_t axis         = static_cast<int64_t>(frequency.axis);
            float size                 = 0.0f;
            if (circular_y && axis == region.y_axis) {
                size = region.height;
            } else if (circular_x && axis == region.x_axis) {
                size = region.width;
            } else {
                continue;
            }
            if (!(size > 0.0f)) {
                continue;
            }
            const float cycles = size * frequency.value;
            // Size 64 and frequency 0.1 give 6.4 / 2π = 1.02, so one turn. Below half a turn the
            // result is 0, and the column becomes the constant cos 1, sin 0.
            const float turns  = std::round(cycles / kTwoPi);

            for (size_t b = 0; b < static_cast<size_t>(embedding.batch_size); ++b) {
                const size_t first = b * pos_len + region.begin;
                for (size_t i = first; i < first + region.count; ++i) {
                    GGML_ASSERT(frequency.axis < embedding.ids[i].size());
                    const float p     = embedding.ids[i][frequency.axis];
                    const float phase = p * kTwoPi;
                    const float angle = (turns * phase) / size;
                    const float c = std::cos(angle), s = std::sin(angle);
                    const size_t cell = i * half_dim + k;
                    if (split) {
                        values[2 * cell] = values[2 * cell + 1] = c;
                        // The sine plane starts after the n * half_dim cosine pairs of all batch
                        // items.
                        values[2 * (n * half_dim + cell)] = values[2 * (n * half_dim + cell) + 1] = s;
                    } else {
                        values[4 * cell]     = c;
                        values[4 * cell + 1] = -s;
                        values[4 * cell + 2] = s;
                        values[4 * cell + 3] = c;
                    }
                }
            }
        }
    }
    return std::move(embedding.values);
}

} // namespace Rope
