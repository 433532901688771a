// The generation context's least-recently-used cache of conditioning results,
// keyed by field-by-field equality of the conditioning inputs.
#pragma once

#include <cstddef>
#include <list>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/records/condition_records.h"
#include "core/tensor/tensor.h"
#include "core/text/prompt_input.h"

class ConditioningCache {
public:
    // A self-contained copy of one request and its result: the pointer fields
    // of `params` point at the entry's own lists (null where the request's were).
    struct Entry {
        ConditionerParams params;
        std::vector<vx::PromptPart> prompt_parts;
        std::vector<vx::Tensor<float>> ref_images;
        std::vector<PresentationItem> presentation_items;
        VXCondition condition;
    };

    explicit ConditioningCache(size_t capacity) : capacity_(capacity) {}

    size_t capacity() const { return capacity_; }
    size_t size() const { return entries_.size(); }
    // 0 switches the cache off; entries beyond the new capacity are dropped
    // from the least recently used end.
    void set_capacity(size_t capacity);
    void clear() { entries_.clear(); }

    // The conditioner's result for the request, from the cache when an equal
    // request was stored.
    VXCondition get(Conditioner& conditioner, int n_threads, const ConditionerParams& params);
    static bool same_params(const ConditionerParams& a, const ConditionerParams& b);

private:
    size_t capacity_;
    std::list<Entry> entries_; // most recently used first
};
