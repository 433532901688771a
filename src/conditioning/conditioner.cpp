#include "conditioning/conditioner.h"

#include <cmath>

#include "core/parallel.h"
#include "ggml.h"

namespace {

// Moves every member and leaves the source's members empty, whatever the
// moved-from state of the standard containers would be.
void take_all(VXCondition& to, VXCondition& from) {
    to.c_context           = std::move(from.c_context);
    to.c_global            = std::move(from.c_global);
    to.c_concat            = std::move(from.c_concat);
    to.aux_token_ids       = std::move(from.aux_token_ids);
    to.aux_token_weights   = std::move(from.aux_token_weights);
    to.input_ids           = std::move(from.input_ids);
    to.input_pos           = std::move(from.input_pos);
    to.token_types         = std::move(from.token_types);
    to.extra_ids           = std::move(from.extra_ids);
    to.image_embeds        = std::move(from.image_embeds);
    to.ref_latents         = std::move(from.ref_latents);
    to.extra_contexts      = std::move(from.extra_contexts);
    to.reference_blocks    = std::move(from.reference_blocks);
    to.extra_hidden_states = std::move(from.extra_hidden_states);
    from.image_embeds.clear();
    from.ref_latents.clear();
    from.extra_contexts.clear();
    from.reference_blocks.clear();
    from.extra_hidden_states.clear();
}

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

bool all_empty(const std::vector<vx::Tensor<float>>& tensors) {
    for (const auto& tensor : tensors) {
        if (!tensor.empty()) {
            return false;
        }
    }
    return true;
}

} // namespace

VXCondition::VXCondition(VXCondition&& other) noexcept { take_all(*this, other); }

VXCondition& VXCondition::operator=(VXCondition&& other) noexcept {
    if (this != &other) {
        take_all(*this, other);
    }
    return *this;
}

bool VXCondition::empty() const {
    if (!c_context.empty() || !c_global.empty() || !c_concat.empty() || !aux_token_ids.empty() ||
        !aux_token_weights.empty() || !input_ids.empty() || !input_pos.empty() || !token_types.empty() ||
        !extra_ids.empty()) {
        return false;
    }
    for (const auto& embed : image_embeds) {
        if (!embed.second.empty()) {
            return false;
        }
    }
    return all_empty(ref_latents) && all_empty(extra_contexts) && all_empty(extra_hidden_states);
}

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
    GGML_ASSERT(static_cast<size_t>(hidden_states.shape()[1]) == weights.size());

    std::vector<float>& values = hidden_states.values();
    const float mean_before    = mean_of(values);
    const size_t hidden        = static_cast<size_t>(hidden_states.shape()[0]);
    const size_t n_tokens      = weights.size();
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] *= weights[(i / hidden) % n_tokens];
    }
    const float mean_after = mean_of(values);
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
