// Rotary tables whose frequencies are spread over three position axes.
#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "model/common/rope.h"

namespace Rope {

std::vector<Frequency> mrope_frequencies(int64_t head_dim, float theta, const std::vector<int32_t>& mrope_section) {
    GGML_ASSERT(head_dim % 2 == 0);
    GGML_ASSERT(mrope_section.size() >= 3);
    const int64_t half = head_dim / 2;
    std::vector<Frequency> frequencies(static_cast<size_t>(std::max<int64_t>(half, 0)));
    // Equals 2 / head_dim: head_dim 128 gives 126 / 128 / 63 = 0.015625. A head_dim of 2 would
    // mean 0 / 0, so it takes the constant instead.
    const float step = half > 1 ? (static_cast<float>(head_dim) - 2.0f) / static_cast<float>(head_dim) /
                                      static_cast<float>(half - 1)
                                : 0.0f;
    // With half 64 and a section entry of 20 the end is 60: indices 1, 4, ... 58 use axis 1, which
    // is 20 columns, while 61 falls back to axis 0.
    const int64_t rows_end = std::min<int64_t>(half, 3 * static_cast<int64_t>(mrope_section[1]));
    const int64_t cols_end = std::min<int64_t>(half, 3 * static_cast<int64_t>(mrope_section[2]));
    for (int64_t i = 0; i < half; i++) {
        Frequency& f = frequencies[static_cast<size_t>(i)];
        f.value      = half == 1 ? 1.0f : 1.0f / std::pow(theta, static_cast<float>(i) * step);
        // A frequency that matches neither branch keeps the default axis 0 of Frequency.
        if (i % 3 == 1 && i < rows_end) {
            f.axis = 1;
        } else if (i % 3 == 2 && i < cols_end) {
            f.axis = 2;
        }
    }
    return frequencies;
}

std::vector<float> embed_frequencies(const std::vector<std::vector<float>>& ids,
                                     const std::vector<Frequency>& frequencies) {
    // Every token is computed from its own ids, without the batch copying of embed_nd.
    const size_t columns = frequencies.size();
    std::vector<float> table(4 * ids.size() * columns);
    for (size_t t = 0; t < ids.size(); t++) {
        for (size_t i = 0; i < columns; i++) {
            GGML_ASSERT(frequencies[i].axis < ids[t].size());
            const float angle = ids[t][frequencies[i].axis] * frequencies[i].value;
            const float c = std::cos(angle), s = std::sin(angle);
            // Token-major cells of four floats, the same order as embed_nd's RotationMatrix, so
            // either table can be indexed alike.
            float* out = table.data() + 4 * (t * columns + i);
            out[0]     = c;
            out[1]     = -s;
            out[2]     = s;
            out[3]     = c;
        }
    }
    return table;
}

} // namespace Rope
