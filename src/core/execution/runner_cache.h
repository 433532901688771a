// Tensor values kept in back-end memory of their own, outside the compute
// buffers that are reused from graph to graph. The runner cache keeps named
// values across graph runs; the graph-cut tensor cache keeps, during one
// segmented run, the cut outputs that later segments read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vx {

// One cached value: a metadata context, the back-end buffer and the tensor in
// it. Destroying the record frees the buffer, then the context.
struct CachedTensor {
    ggml_context* ctx             = nullptr;
    ggml_backend_buffer_t buffer  = nullptr;
    ggml_tensor* tensor           = nullptr;

    CachedTensor() = default;
    ~CachedTensor();
    CachedTensor(const CachedTensor&)            = delete;
    CachedTensor& operator=(const CachedTensor&) = delete;

    // A tensor of the source's type, extents and byte strides, named `name`,
    // in a new buffer on the back-end's default buffer type; null when the
    // context or the buffer cannot be made.
    static std::unique_ptr<CachedTensor> allocate(ggml_backend_t backend, const std::string& name,
                                                  const ggml_tensor* source);
    // allocate, then the source's bytes copied in. `status`: 0 success, -1
    // (GGML_STATUS_FAILED) when the source has no storage, -2
    // (GGML_STATUS_ALLOC_FAILED) when allocation fails.
    static std::unique_ptr<CachedTensor> copy(ggml_backend_t backend, const std::string& name, ggml_tensor* source,
                                              int* status);
};

using CachedTensorMap = std::map<std::string, std::unique_ptr<CachedTensor>>;

// Every node and leaf of the graph.
std::unordered_set<const ggml_tensor*> cache_graph_tensors(ggml_cgraph* graph);

// Values kept across graph runs under names. A graph build stages tensors;
// capture copies them out after the graph (or segment) ran; graph_end makes
// the copies resident when the task succeeded. get sees resident values only,
// so a value staged in one task is first readable in the next.
class RunnerCache {
public:
    explicit RunnerCache(ggml_backend_t backend);
    RunnerCache(const RunnerCache&)            = delete;
    RunnerCache& operator=(const RunnerCache&) = delete;

    // Tensor of the resident value of that name; null when absent.
    ggml_tensor* get(const std::string& name) const;
    // Marks the tensor as a graph output and stages it under the name,
    // replacing an earlier tensor of that name; a null tensor is ignored.
    void stage(const std::string& name, ggml_tensor* tensor);
    // The staged tensors, in name order.
    const std::map<std::string, ggml_tensor*>& staged() const { return staged_; }
    // Bytes a capture of this graph would allocate (saturating).
    uint64_t pending_bytes(ggml_cgraph* graph) const;
    // Copies every staged tensor of the graph not captured yet; 0 on success,
    // else the failed copy's status.
    int capture(ggml_cgraph* graph);
    // With `commit` the captured values become resident, replacing older ones;
    // then captured and staged entries are dropped.
    void graph_end(bool commit);
    void clear();
    // Buffer bytes of resident and captured values held in device (non-host)
    // buffers of the device (saturating).
    uint64_t resident_bytes(ggml_backend_dev_t device) const;

private:
    ggml_backend_t backend_ = nullptr;
    CachedTensorMap resident_;
    CachedTensorMap captured_;
    std::map<std::string, ggml_tensor*> staged_;
};

// Cut outputs of the current segmented run, by full cut name. A segment either
// computes an output straight into cache memory (bound) or has it copied in
// after it ran (captured).
class GraphCutTensorCache {
public:
    explicit GraphCutTensorCache(ggml_backend_t backend);
    GraphCutTensorCache(const GraphCutTensorCache&)            = delete;
    GraphCutTensorCache& operator=(const GraphCutTensorCache&) = delete;

    ggml_tensor* get(const std::string& name) const;
    // Buffer bytes of the entries held in device (non-host) buffers of the
    // device (saturating).
    uint64_t resident_bytes(ggml_backend_dev_t device) const;
    // Whether a segment can compute the tensor directly into cache memory: a
    // contiguous computed tensor that is no view and whose operation the
    // back-end supports.
    static bool can_bind_output(ggml_backend_t backend, const ggml_tensor* tensor);
    // Gives every tensor of the set its own cache memory under its name; false
    // at the first allocation failure (tensors bound before it stay bound).
    bool bind_outputs(const std::unordered_set<ggml_tensor*>& tensors);
    // Bytes capture would allocate for the segment's kept outputs that are not
    // bound; the largest value when the back-end has no default buffer type.
    uint64_t estimate_output_bytes(ggml_cgraph* gf, const ggml_graph_cut::Segment& segment) const;
    // Drops every entry whose name is not in the set (an empty set empties the cache).
    void prune(const std::unordered_set<std::string>& names);
    // Copies in the segment's kept cut outputs that were not bound, then
    // synchronises the back-end; 0 on success, else the failed copy's status.
    int capture(ggml_cgraph* gf, const ggml_graph_cut::Segment& segment, const char* log_name);

private:
    ggml_backend_t backend_ = nullptr;
    CachedTensorMap entries_;
};

} // namespace vx
