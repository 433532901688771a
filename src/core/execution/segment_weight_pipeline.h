// Weights of a graph run, segment by segment: before a segment its weights are
// made resident and pinned through the residency manager, after it the pin is
// released, and while it computes the weights of the next segment that has
// any are copied to the device on the manager's prefetch back-end. One
// pipeline per graph run; a whole-graph run uses it with a one-segment plan
// and prefetching off.
//
// Prefetch problems never fail a run: any refusal or failure switches
// prefetching off for the rest of the run and the weights are then prepared
// synchronously at segment start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "core/execution/device_residency.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vx {

class SegmentWeightPipeline {
public:
    // "No segment": no prefetch prepared, or no later segment with weights.
    static constexpr size_t npos = std::numeric_limits<size_t>::max();

    // `used_params` are the weights the graph uses; each segment's weight
    // leaves are resolved to them through their view sources. Prefetching is
    // on only when `prefetch` is set and the manager is alive.
    SegmentWeightPipeline(std::weak_ptr<DeviceResidencyManager> manager, ggml_backend_t backend, uint64_t owner,
                          ggml_cgraph* gf, const ggml_graph_cut::Plan& plan,
                          const ggml_graph_cut::ParamTensorSet& used_params, bool prefetch);
    // Releases the pinned weights and drops a prefetch still prepared.
    ~SegmentWeightPipeline();
    SegmentWeightPipeline(const SegmentWeightPipeline&)            = delete;
    SegmentWeightPipeline& operator=(const SegmentWeightPipeline&) = delete;

    // Activates a prefetch made for segment i, runs the capacity check, then
    // prepares and pins the segment's weights. False fails the segment.
    bool segment_start(size_t i, const std::function<bool()>& capacity_check);
    // Releases the pin of the running segment.
    void segment_end();
    // While segment i is about to run: prepares the prefetch of the next
    // segment with weights (the weights segment i does not use itself).
    void enqueue_next(size_t i, const DeviceMemoryRequest& request);
    // Starts the prepared prefetch's copies.
    void submit_next();
    // Swaps the prefetched weights in when the prefetch was made for segment i.
    void activate(size_t i);
    // Drops the prefetch and keeps prefetching off for the rest of the run.
    void disable();
    // Drops the prefetch; prefetching stays allowed.
    void clear();
    // Has the manager make room for each request, segment i's weights needed
    // and protected; false for an index beyond the plan or a refused request.
    bool ensure_segment_capacity(size_t i, const std::vector<DeviceMemoryRequest>& requests);
    // The next segment after i with weights; npos when none.
    size_t next_parameter_segment(size_t i) const;
    // The per-segment weight lists, last segment first.
    std::vector<std::vector<ggml_tensor*>> preferred_eviction_order() const;

    // The distinct weights segment i uses (empty beyond the plan).
    const std::vector<ggml_tensor*>& segment_params(size_t i) const;

private:
    std::weak_ptr<DeviceResidencyManager> manager_;
    ggml_backend_t backend_ = nullptr;
    uint64_t owner_         = 0;
    std::vector<std::vector<ggml_tensor*>> segment_params_;
    std::vector<ggml_tensor*> prefetched_params_;
    std::vector<ggml_tensor*> pinned_params_;
    size_t prefetched_segment_ = npos;
    bool prefetch_enabled_     = false;
};

} // namespace vx
