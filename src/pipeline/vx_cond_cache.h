// A second conditioning cache, keyed by a SHA-256 digest of the conditioning
// inputs instead of their field-by-field equality. The generation paths use
// the context's ConditioningCache; this one serves callers that want a short
// key: the digest leaves out prompt parts, presentation items and the
// reference-image size mode, so requests differing only there share an entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/conditioner.h"

namespace vx::pipeline {
class GenerationContext;
}

class VXCondCache {
public:
    // Negative sizes count as 0 (the cache is off); entries beyond the size
    // are dropped from the least recently used end.
    void set_size(int32_t size);
    int32_t get_size() const { return capacity_; }
    size_t entry_count() const { return entries_.size(); }

    // The 32 raw digest bytes over: the prompt text; clip skip, width and
    // height (32-bit little-endian each) and the zeroing flag (one byte);
    // then, only when the request has a reference-image list, the float data
    // of every reference image (little-endian, shapes not included) and the
    // reference-image settings pass_to_vlm, pass_to_dit (1 byte each),
    // ref_index_mode (4), force_ref_timestep_zero, resize_before_vae (1 each),
    // vae_input_max_pixels, vlm_resize_mode, vlm_min_size, vlm_max_size (4
    // each) and resize_vae_to_target (1).
    static std::string hash(const ConditionerParams& params);

    // The context's conditioner's result for the request: from the cache when
    // the same digest was stored with the same conditioner, else computed and
    // stored (empty results too). A different conditioner empties the cache.
    // Without a conditioner: an error line and an empty condition.
    VXCondition get_learned_condition(vx::pipeline::GenerationContext& context, const ConditionerParams& params);

private:
    int32_t capacity_ = 0;
    std::vector<std::pair<std::string, VXCondition>> entries_; // most recently used first
    std::weak_ptr<Conditioner> owner_;                         // the conditioner the entries came from
};
