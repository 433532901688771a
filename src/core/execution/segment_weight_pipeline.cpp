/*
 * Builds one weight list per plan segment and moves those weights through the residency manager
 * around each segment's run. The constructor fills the lists once; segment_start swaps in a
 * matching prefetch, runs the capacity check and pins, enqueue_next prepares the copy for a later
 * segment, submit_next starts it and segment_end unpins. At most one prefetch is outstanding,
 * recorded in prefetched_segment_ and prefetched_params_, which change together. The manager is
 * held weakly, so the steps that need it lock it anew and handle its absence.
 */
#include "core/execution/segment_weight_pipeline.h"

#include <algorithm>
#include <utility>

namespace vx {

namespace {

bool contains(const std::vector<ggml_tensor*>& list, const ggml_tensor* tensor) {
    return std::find(list.begin(), list.end(), tensor) != list.end();
}

// The first tensor of the chain from `leaf` through its view sources that is a used weight.
ggml_tensor* used_weight_of(ggml_tensor* leaf, const ggml_graph_cut::ParamTensorSet& used_params) {
    for (ggml_tensor* t = leaf; t != nullptr; t = t->view_src) {
        if (used_params.count(t) != 0) {
            return t;
        }
    }
    return nullptr;
}

} // namespace

SegmentWeightPipeline::SegmentWeightPipeline(std::weak_ptr<DeviceResidencyManager> manager, ggml_backend_t backend,
                                             uint64_t owner, ggml_cgraph* gf, const ggml_graph_cut::Plan& plan,
                                             const ggml_graph_cut::ParamTensorSet& used_params, bool prefetch)
    : manager_(std::move(manager)), backend_(backend), owner_(owner) {
    // Nothing sets this back to true, so a manager already gone here, or a later disable(), rules
    // out prefetching for the whole run.
    prefetch_enabled_ = prefetch && !manager_.expired();
    segment_params_.reserve(plan.segments.size());
    for (const ggml_graph_cut::Segment& segment : plan.segments) {
        std::vector<ggml_tensor*> params;
        for (ggml_tensor* leaf : ggml_graph_cut::param_tensors(gf, segment)) {
            ggml_tensor* weight = used_weight_of(leaf, used_params);
            // Two leaves that are views of one weight resolve to the same tensor and are listed
            // once; a leaf that leads to no used weight is dropped.
            if (weight != nullptr && !contains(params, weight)) {
                params.push_back(weight);
            }
        }
        // Pushed even when empty, so that index i here stays the index of plan.segments[i].
        segment_params_.push_back(std::move(params));
    }
}

SegmentWeightPipeline::~SegmentWeightPipeline() {
    if (auto manager = manager_.lock()) {
        manager->release_compute_backend_params(pinned_params_);
        pinned_params_.clear();
        manager->clear_prefetched_params(owner_);
    }
    pinned_params_.clear();
    prefetched_params_.clear();
    prefetched_segment_ = npos;
}

const std::vector<ggml_tensor*>& SegmentWeightPipeline::segment_params(size_t i) const {
    // The method returns a reference, so an index beyond the plan needs an empty list that
    // outlives the call.
    static const std::vector<ggml_tensor*> none;
    return i < segment_params_.size() ? segment_params_[i] : none;
}

bool SegmentWeightPipeline::segment_start(size_t i, const std::function<bool()>& capacity_check) {
    // A segment that pinned weights must be closed with segment_end before the next start; a
    // failed start leaves nothing pinned here.
    GGML_ASSERT(pinned_params_.empty());
    if (i >= segment_params_.size()) {
        return false;
    }
    // Comes before the capacity check because a successful swap empties prefetched_params_, which
    // ensure_segment_capacity reads. If the swap fails the prefetch is dropped and prepare_params
    // below still gets the segment's full list.
    activate(i);
    if (capacity_check && !capacity_check()) {
        return false;
    }
    auto manager = manager_.lock();
    if (!manager) {
        return segment_params_[i].empty();
    }
    const bool prepared = manager->prepare_params(segment_params_[i]);
    if (prepared) {
        // Recorded only on success, so segment_end and the destructor hand back just what was
        // prepared.
        pinned_params_ = segment_params_[i];
    }
    return prepared;
}

void SegmentWeightPipeline::segment_end() {
    if (auto manager = manager_.lock()) {
        manager->release_compute_backend_params(pinned_params_);
    }
    pinned_params_.clear();
}

void SegmentWeightPipeline::activate(size_t i) {
    // A prefetch made for another segment is left in place: if it was made for segment 3 and
    // segment 2 has no weights, starting 2 returns here and 3 still finds it.
    if (!prefetch_enabled_ || prefetched_segment_ != i) {
        return;
    }
    auto manager = manager_.lock();
    if (manager && manager->activate_prefetched_params(owner_, prefetched_params_)) {
        prefetched_params_.clear();
        prefetched_segment_ = npos;
        return;
    }
    disable();
}

void SegmentWeightPipeline::enqueue_next(size_t i, const DeviceMemoryRequest& request) {
    if (!prefetch_enabled_ || prefetched_segment_ != npos) {
        return;
    }
    const size_t j = next_parameter_segment(i);
    if (j == npos) {
        return;
    }
    // Weights shared with segment i are left out: if i uses {a, b} and j uses {b, c}, only c is
    // prefetched. The start of j still prepares both.
    const std::vector<ggml_tensor*>& current = segment_params(i);
    std::vector<ggml_tensor*> candidates;
    for (ggml_tensor* t : segment_params_[j]) {
        if (!contains(current, t)) {
            candidates.push_back(t);
        }
    }
    if (candidates.empty()) {
        return; // everything the next segment needs is pinned already
    }

    auto manager = manager_.lock();
    if (!manager) {
        disable();
        return;
    }
    const auto [async_possible, bytes] = manager->inspect_compute_backend_params(candidates);
    // Tested before async_possible, so having nothing to move does not switch prefetching off.
    if (bytes == 0) {
        return; // nothing to move
    }
    if (!async_possible) {
        disable();
        return;
    }

    DeviceMemoryRequest prefetch_request = request;
    prefetch_request.backend             = backend_;
    prefetch_request.owner = reinterpret_cast<const ExecutionSession*>(static_cast<uintptr_t>(owner_));
    // Segment i's own weights are protected along with the candidates, because room for the
    // prefetch must not come from what i is about to use.
    std::vector<ggml_tensor*> protected_params = current;
    protected_params.insert(protected_params.end(), candidates.begin(), candidates.end());
    if (!manager->ensure_compute_backend_capacity(prefetch_request, candidates, preferred_eviction_order(),
                                                  protected_params)) {
        disable();
        return;
    }

    const int status = manager->prepare_prefetch_params(owner_, candidates);
    if (status == kPrefetchPrepared) {
        prefetched_params_  = std::move(candidates);
        prefetched_segment_ = j;
    } else if (status != kPrefetchNothing) {
        disable();
    }
}

void SegmentWeightPipeline::submit_next() {
    // The record stays after submission; activate() or clear() removes it, and until then
    // enqueue_next prepares no other prefetch.
    if (prefetched_segment_ == npos) {
        return;
    }
    if (auto manager = manager_.lock()) {
        manager->submit_prefetched_params(owner_);
    }
}

void SegmentWeightPipeline::disable() {
    clear();
    prefetch_enabled_ = false;
}

void SegmentWeightPipeline::clear() {
    if (auto manager = manager_.lock()) {
        manager->clear_prefetched_params(owner_);
    }
    prefetched_params_.clear();
    prefetched_segment_ = npos;
}

bool SegmentWeightPipeline::ensure_segment_capacity(size_t i, const std::vector<DeviceMemoryRequest>& requests) {
    if (i >= segment_params_.size()) {
        return false;
    }
    auto manager = manager_.lock();
    if (!manager) {
        return segment_params_[i].empty();
    }
    const std::vector<ggml_tensor*>& needed = segment_params_[i];
    // Weights waiting for a later segment are protected too, so making room for this one does not
    // ask for them to be given up.
    std::vector<ggml_tensor*> protected_params = needed;
    protected_params.insert(protected_params.end(), prefetched_params_.begin(), prefetched_params_.end());
    const std::vector<std::vector<ggml_tensor*>> eviction_order = preferred_eviction_order();
    for (const DeviceMemoryRequest& request : requests) {
        if (!manager->ensure_compute_backend_capacity(request, needed, eviction_order, protected_params)) {
            return false;
        }
    }
    return true;
}

size_t SegmentWeightPipeline::next_parameter_segment(size_t i) const {
    // Also keeps i + 1 from wrapping to 0 when npos is passed in. With the lists {a}, {}, {b}, the
    // segment after 0 is 2.
    if (i >= segment_params_.size()) {
        return npos;
    }
    for (size_t j = i + 1; j < segment_params_.size(); ++j) {
        if (!segment_params_[j].empty()) {
            return j;
        }
    }
    return npos;
}

std::vector<std::vector<ggml_tensor*>> SegmentWeightPipeline::preferred_eviction_order() const {
    // For segments 0, 1, 2 the order is 2, 1, 0, which puts the weights used latest in the plan
    // first. A weight used by several segments appears in each of their lists.
    return {segment_params_.rbegin(), segment_params_.rend()};
}

} // namespace vx
