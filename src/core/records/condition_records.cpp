/*
 * Implements moving and the emptiness test for a condition, a bundle of tensors and tensor lists.
 * Both move operations go through one helper, so they treat the source alike, and the emptiness
 * test looks inside the lists instead of at their length.
 */
#include "core/records/condition_records.h"

#include <utility>

namespace {

// Moves every member and leaves the source's members empty, whatever the
// moved-from state of the standard containers would be.
void take_all(VXCondition& to, VXCondition& from) {
    // A member added to VXCondition must be added here as well, or moves would silently drop it.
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

// True for a list without elements and for one holding only empty tensors.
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
    // Without this test, a self-move would clear the object's own lists.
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
        // Only the tensor of each entry counts; an entry whose tensor is empty does not make the
        // condition non-empty.
        if (!embed.second.empty()) {
            return false;
        }
    }
    return all_empty(ref_latents) && all_empty(extra_contexts) && all_empty(extra_hidden_states);
}
