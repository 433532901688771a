/*
 * Weights the token vectors of one chunk of encoder output, then scales the whole chunk by one
 * factor so that its mean returns to what it was.
 */
#include "conditioning/conditioner.h"

#include <cmath>

#include "core/parallel.h"
#include "ggml.h"

namespace {

// Mean of all values, summed in double precision; 0 for no values.
float mean_of(const std::vector<float>& values) {
    if (values.empty()) {
        return 0.0f;
    }
    double sum = 0.0;
    for (float v : values) {
        sum += v;
    }
    return static_cast<float>(sum / static_cast<double>(values.size()));
}

} // namespace

vx::Tensor<float> apply_token_weights(vx::Tensor<float> hidden_states, const std::vector<float>& weights) {
    if (hidden_states.empty()) {
        return hidden_states;
    }
    bool all_one = true;
    for (float w : weights) {
        all_one = all_one && w == 1.0f;
    }
    if (all_one) {
        return hidden_states;
    }
    if (hidden_states.shape().size() == 1) {
        hidden_states.unsqueeze_(1); // [hidden, 1]
    }
    // Empty weights have already returned above, so the modulo in the loop has no zero divisor.
    GGML_ASSERT(static_cast<size_t>(hidden_states.shape()[1]) == weights.size());

    std::vector<float>& values = hidden_states.values();
    const float mean_before    = mean_of(values);
    const size_t hidden        = static_cast<size_t>(hidden_states.shape()[0]);
    const size_t n_tokens      = weights.size();
    for (size_t i = 0; i < values.size(); ++i) {
        // The hidden dimension varies fastest, so i / hidden is the token: with hidden 4 and 3
        // tokens, value 9 belongs to token 2.
        values[i] *= weights[(i / hidden) % n_tokens];
    }
    const float mean_after = mean_of(values);
    // A zero mean cannot be divided by, and a non-finite one would spoil every value, so in those
    // cases the weighted values stay as they are. Means of 0.2 before and 0.25 after give a scale
    // of 0.8.
    if (std::isfinite(mean_before) && std::isfinite(mean_after) && mean_after != 0.0f) {
        const float scale = mean_before / mean_after;
        float* data       = values.data();
        vx::parallel_for(0, static_cast<int64_t>(values.size()), 65536, [data, scale](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                data[i] *= scale;
            }
        });
    }
    return hidden_states;
}
