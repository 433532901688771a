/*
 * Answers a conditioning request from a stored result when an equal request came before, and
 * otherwise runs the conditioner and keeps what it returns. The lookup walks a list ordered by
 * recency and compares whole requests by content, so a hit costs value comparisons instead of an
 * encoder pass. A hit moves its entry to the front, a new result goes in at the front, and
 * eviction takes from the back. Entries hold their own copies of the lists a request points to, so
 * they stay usable after the caller's lists change or go away.
 */
#include "conditioning/conditioning_cache.h"

#include <cstring>
#include <memory>

#include "core/log.h"

namespace {

// Element-wise IEEE equality: NaN never matches, 0.0 matches -0.0.
bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // A NaN makes the request miss and be computed again.
        if (!(a[i] == b[i])) {
            return false;
        }
    }
    return true;
}

bool same_tensor(const vx::Tensor<float>& a, const vx::Tensor<float>& b) {
    const vx::TensorShape& sa = a.shape();
    const vx::TensorShape& sb = b.shape();
    // Extents are compared before values because [2, 3] and [3, 2] hold equally many values. The
    // empty test keeps memcmp away from data() of an empty shape, which may be null.
    if (sa.size() != sb.size() || (!sa.empty() && std::memcmp(sa.data(), sb.data(), sa.size() * sizeof(sa[0])) != 0)) {
        return false;
    }
    return same_values(a.values(), b.values());
}

bool same_tensors(const std::vector<vx::Tensor<float>>& a, const std::vector<vx::Tensor<float>>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same_tensor(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

bool same_part(const vx::PromptPart& a, const vx::PromptPart& b) {
    if (a.kind != b.kind || a.text != b.text || !(a.weight == b.weight)) {
        return false;
    }
    // One shared image, or null on both sides, needs no look at the pixels. Past this point a null
    // on one side alone is a mismatch.
    if (a.image == b.image) {
        return true;
    }
    return a.image != nullptr && b.image != nullptr && same_tensor(*a.image, *b.image);
}

bool same_item(const PresentationItem& a, const PresentationItem& b) {
    return a.kind == b.kind && same_values(a.timestamps, b.timestamps) && same_tensors(a.images, b.images);
}

template <typename T, typename Same>
bool same_list(const std::vector<T>* a, const std::vector<T>* b, Same same) {
    // Null equals only null: an absent list and an empty one are different requests.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    if (a->size() != b->size()) {
        return false;
    }
    for (size_t i = 0; i < a->size(); ++i) {
        if (!same((*a)[i], (*b)[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

void ConditioningCache::set_capacity(size_t capacity) {
    capacity_ = capacity;
    while (entries_.size() > capacity_) {
        entries_.pop_back();
    }
}

// Text and scalars are compared first, so images are read only for requests that agree in all of
// those. A new parameter that influences the condition has to be added here, or two requests
// differing only in it would share one result.
bool ConditioningCache::same_params(const ConditionerParams& a, const ConditionerParams& b) {
    const RefImageParams& ra = a.ref_image_params;
    const RefImageParams& rb = b.ref_image_params;
    // resize_single_ref_to_target, vae_size_buckets, vae_center_crop and
    // vlm_use_vae_input shape only the references' latents, not the condition.
    if (a.text != b.text || a.clip_skip != b.clip_skip || a.width != b.width || a.height != b.height ||
        a.force_zero_embeddings != b.force_zero_embeddings || ra.pass_to_vlm != rb.pass_to_vlm ||
        ra.pass_to_dit != rb.pass_to_dit || ra.ref_index_mode != rb.ref_index_mode ||
        ra.force_ref_timestep_zero != rb.force_ref_timestep_zero || ra.resize_before_vae != rb.resize_before_vae ||
        ra.vae_input_max_pixels != rb.vae_input_max_pixels || ra.vlm_resize_mode != rb.vlm_resize_mode ||
        ra.vlm_min_size != rb.vlm_min_size || ra.vlm_max_size != rb.vlm_max_size ||
        ra.resize_vae_to_target != rb.resize_vae_to_target || ra.ref_image_size != rb.ref_image_size) {
        return false;
    }
    if ((a.prompt_parts == nullptr) != (b.prompt_parts == nullptr) ||
        (a.ref_images == nullptr) != (b.ref_images == nullptr) ||
        (a.presentation_items == nullptr) != (b.presentation_items == nullptr)) {
        return false;
    }
    // Contents, never addresses: a caller may reuse the same lists with other
    // pixels for the next request.
    return same_list(a.prompt_parts, b.prompt_parts, same_part) && same_list(a.ref_images, b.ref_images, same_tensor) &&
           same_list(a.presentation_items, b.presentation_items, same_item);
}

VXCondition ConditioningCache::get(Conditioner& conditioner, int n_threads, const ConditionerParams& params) {
    // This also guards the eviction below, which would otherwise call pop_back on an empty list.
    if (capacity_ == 0) {
        return conditioner.get_learned_condition(n_threads, params);
    }
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // The key holds neither the conditioner nor the thread count. A change of model, LoRA
        // adapter or other encoder setting that alters results therefore needs clear() before the
        // next request.
        if (same_params(it->params, params)) {
            // Splicing relinks the node without copying the entry, so the pointers inside it stay
            // valid.
            entries_.splice(entries_.begin(), entries_, it);
            LOG_INFO("conditioning cache hit");
            return entries_.front().condition;
        }
    }

    VXCondition condition = conditioner.get_learned_condition(n_threads, params);
    // An empty record means failure; it is not stored, so an equal request later tries again.
    if (condition.empty()) {
        return condition;
    }
    if (entries_.size() >= capacity_) {
        entries_.pop_back();
    }
    // Built in place: the entry's pointers lead to its own copies, which a
    // list node never moves.
    entries_.emplace_front();
    Entry& entry = entries_.front();
    // This copies the caller's pointers as well. Each non-null one is redirected below to the
    // entry's own list, while null stays null so that same_params still sees the list as absent.
    entry.params = params;
    if (params.prompt_parts != nullptr) {
        entry.prompt_parts = *params.prompt_parts;
        // The images too: the caller may change its shared tensors in place.
        for (vx::PromptPart& part : entry.prompt_parts) {
            if (part.image != nullptr) {
                part.image = std::make_shared<vx::Tensor<float>>(*part.image);
            }
        }
        entry.params.prompt_parts = &entry.prompt_parts;
    }
    if (params.ref_images != nullptr) {
        entry.ref_images        = *params.ref_images;
        entry.params.ref_images = &entry.ref_images;
    }
    if (params.presentation_items != nullptr) {
        entry.presentation_items        = *params.presentation_items;
        entry.params.presentation_items = &entry.presentation_items;
    }
    entry.condition = condition;
    LOG_VERBOSE("conditioning cache stored (%zu/%zu)", entries_.size(), capacity_);
    return condition;
}
