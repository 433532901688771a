// Rewiring of a full graph's tensors for one segment of a cut plan: cut inputs
// become leaves that read the graph-cut tensor cache, the segment's own nodes
// are freed for its allocator, and graph inputs get the storage the runner
// gave them. The initial wiring is recorded once and put back afterwards.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/execution/runner_cache.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vx {

class SegmentGraphBindings {
public:
    // Initial wiring of one graph node.
    struct Topology {
        int32_t op = GGML_OP_NONE;
        ggml_tensor* src[GGML_MAX_SRC] = {};
        ggml_tensor* view_src          = nullptr;
        int32_t flags                  = 0;
    };

    // Initial storage of a graph-input leaf.
    struct ExternalBinding {
        ggml_backend_buffer_t buffer = nullptr;
        void* data                   = nullptr;
        void* extra                  = nullptr;
    };

    SegmentGraphBindings(GraphCutTensorCache& cache, const ggml_graph_cut::Plan& plan, ggml_cgraph* graph);
    ~SegmentGraphBindings();
    SegmentGraphBindings(const SegmentGraphBindings&)            = delete;
    SegmentGraphBindings& operator=(const SegmentGraphBindings&) = delete;

    // Puts the initial wiring back, gives the segment's graph inputs their
    // initial storage (or none), and clears the storage of its cut inputs and
    // of its own nodes.
    void reset(const ggml_graph_cut::Segment& segment);
    // Turns every cut input of the segment into a leaf holding its cached
    // value; false, with an error line, at the first one missing from the cache.
    bool bind_cached_inputs(const ggml_graph_cut::Segment& segment, const char* log_name);
    // Puts the initial operation, sources, view source and flags back on every node.
    void restore();

private:
    GraphCutTensorCache& cache_;
    ggml_cgraph* graph_ = nullptr;
    std::unordered_map<ggml_tensor*, ExternalBinding> external_bindings_;
    std::unordered_map<ggml_tensor*, Topology> topology_;
};

} // namespace vx
