/*
 * Turns token positions into cosine and sine tables on the host. embed_nd takes one axis at a
 * time: it gets that axis's column frequencies from axis_frequencies, fills its columns for the
 * first batch item, and copies the finished block to the other items at the end. Both layouts use
 * four floats per token and column, so only the placement differs. rope and transpose work on
 * nested vectors and share no state with embed_nd.
 */
#include "model/common/rope.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml.h"

namespace Rope {

namespace {

// Exponents k·(d - 2)/d/(half - 1) (0 alone for half 1) and the frequencies
// theta^-exponent, all in single precision in this order: an odd d keeps its
// own spacing (d = 5 gives exponents 0 and 0.6).
std::vector<float> axis_frequencies(int dim, float theta) {
    // Integer division drops the odd remainder, so a dim of 1 gives no values; the clamp below
    // does the same for negative dims.
    const int half = dim / 2;
    std::vector<float> values(static_cast<size_t>(std::max(half, 0)));
    if (half == 1) {
        values[0] = 1.0f / std::pow(theta, 0.0f);
    } else if (half > 1) {
        // For an even dim this equals 2 / dim: dim 16 gives 14 / 16 / 7 = 0.125, so the exponents
        // run from 0 to 0.875. With half 1 the last division would be by zero, hence the separate
        // branch.
        const float step = (static_cast<float>(dim) - 2.0f) / static_cast<float>(dim) / static_cast<float>(half - 1);
        for (int k = 0; k < half; ++k) {
            const float exponent = static_cast<float>(k) * step;
            values[static_cast<size_t>(k)] = 1.0f / std::pow(theta, exponent);
        }
    }
    return values;
}

} // namespace

std::vector<std::vector<float>> rope(const std::vector<float>& positions, const std::vector<float>& frequencies) {
    std::vector<std::vector<float>> rows(positions.size(), std::vector<float>(4 * frequencies.size()));
    for (size_t j = 0; j < positions.size(); ++j) {
        float* row = rows[j].data();
        for (size_t k = 0; k < frequencies.size(); ++k) {
            const float angle = positions[j] * frequencies[k];
            const float c = std::cos(angle), s = std::sin(angle);
            row[4 * k]     = c;
            row[4 * k + 1] = -s;
            row[4 * k + 2] = s;
            row[4 * k + 3] = c;
        }
    }
    return rows;
}

std::vector<std::vector<float>> transpose(const std::vector<std::vector<float>>& rows) {
    if (rows.empty()) {
        return {};
    }
    const size_t n = rows.size(), m = rows[0].size();
    std::vector<std::vector<float>> columns(m, std::vector<float>(n));
    for (size_t r = 0; r < n; ++r) {
        // A shorter row would be read past its end, so it aborts; the extra values of a longer row
        // are ignored.
        GGML_ASSERT(rows[r].size() >= m);
        for (size_t c = 0; c < m; ++c) {
            columns[c][r] = rows[r][c];
        }
    }
    return columns;
}

std::vector<float> embed_nd(const std::vector<std::vector<float>>& ids, int bs, float theta,
                            const std::vector<int>& axes_dim, EmbedNDLayout layout,
                            std::vector<Frequency>* frequencies) {
    size_t columns = 0;
    for (int dim : axes_dim) {
        // Must count exactly as axis_frequencies does, because the table is sized from this sum
        // and then filled by the lengths of the returned vectors.
        columns += static_cast<size_t>(std::max(dim / 2, 0));
    }
    if (frequencies != nullptr) {
        frequencies->clear();
        frequencies->reserve(columns);
    }

    // Only the first batch item's rows are computed; the other items copy them.
    const size_t pos_len = bs >= 1 ? ids.size() / static_cast<size_t>(bs) : 0;
    // Ids left over after the division get no row: 7 ids with bs 2 give pos_len 3 and 6 rows.
    const size_t rows    = bs >= 1 ? pos_len * static_cast<size_t>(bs) : 0;
    const bool split     = layout == EmbedNDLayout::SplitCosSin;
    std::vector<float> table(4 * rows * columns);
    float* cos_plane = table.data();
    float* sin_plane = table.data() + 2 * rows * columns;

    size_t column = 0;
    for (size_t axis = 0; axis < axes_dim.size(); ++axis) {
        const std::vector<float> values = axis_frequencies(axes_dim[axis], theta);
        if (frequencies != nullptr) {
            for (float value : values) {
                frequencies->push_back({axis, value});
            }
        }
        // An axis without columns skips the loop, so its id entry need not exist.
        for (size_t j = 0; j < pos_len && !values.empty(); ++j) {
            GGML_ASSERT(axis < ids[j].size());
            const float position = ids[j][axis];
            for (size_t k = 0; k < values.size(); ++k) {
                const float angle = position * values[k];
                const float c = std::cos(angle), s = std::sin(angle);
                // With 8 columns, token 2, column 3 and k 1 give cell 20: floats 40 and 41 of each
                // plane when split, floats 80 to 83 otherwise.
                const size_t cell = j * columns + column + k;
                if (split) {
                    cos_plane[2 * cell] = cos_plane[2 * cell + 1] = c;
                    sin_plane[2 * cell] = sin_plane[2 * cell + 1] = s;
                } else {
                    float* out = table.data() + 4 * cell;
                    out[0]     = c;
                    out[1]     = -s;
                    out[2]     = s;
                    out[3]     = c;
                }
            }
        }
        column += values.size();
    }

    // Batch items 1 ... bs - 1 repeat the first item's rows (in each plane of
    // the split order).
    const size_t block  = pos_len * columns * (split ? 2 : 4);
    const size_t planes = split ? 2 : 1;
    // A zero pos_len makes block zero, so this condition also keeps the division in the inner loop
    // from dividing by zero.
    for (size_t plane = 0; plane < planes && block > 0; ++plane) {
        float* base = table.data() + plane * 2 * rows * columns;
        for (size_t b = 1; b < rows / pos_len; ++b) {
            std::memcpy(base + b * block, base, block * sizeof(float));
        }
    }
    return table;
}

} // namespace Rope
