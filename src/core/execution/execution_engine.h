// The execution engine: runs the graphs of every runner that shares one
// weight-residency manager. Each runner owns one session in the engine (its
// compute workspace, kept tensors, cut plans, devices and layer-split state);
// a task is one graph run handed from a runner, executed whole or segment by
// segment by a graph execution.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/execution/compute_workspace.h"
#include "core/execution/device_residency.h"
#include "core/execution/runner_cache.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vx {

class ExecutionEngine;

// One graph run handed from a runner to the engine.
struct ComputeTask {
    std::string desc;                  // the runner's description, first word of every message
    ggml_cgraph* graph  = nullptr;     // the prepared graph
    ggml_tensor* output = nullptr;     // node read back after the run; null: read nothing
    std::vector<ggml_tensor*> used_params; // canonical weights the graph reads, first-use order
    std::map<ggml_tensor*, const void*> backend_tensor_data; // host data copied into inputs
    std::vector<std::pair<ggml_tensor*, std::string>> debug_tensors;
    int n_threads    = 1;
    bool skip_output = false;
    std::function<bool()> on_outputs_ready; // may be empty
};

// Status 0 success, -1 failure, -2 memory could not be provided, other values
// passed up from the tensor library or a cache.
struct ComputeResult {
    int status = -1;
    Tensor<float> output;
};

// The per-runner state that outlives one graph.
class ExecutionSession {
public:
    ExecutionSession(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager);
    ExecutionSession(const ExecutionSession&)            = delete;
    ExecutionSession& operator=(const ExecutionSession&) = delete;

    // Workspace bytes on the back-end, plus both caches on the primary back-end's device (saturating).
    uint64_t resident_bytes(ggml_backend_t backend) const;
    void set_layer_split_enabled(bool enabled);
    void set_backend_limits(const std::vector<uint64_t>& limits);
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends);

    // The owner id towards the residency manager: the session's address.
    uint64_t owner_id() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }

    ggml_backend_t backend_ = nullptr;
    std::weak_ptr<DeviceResidencyManager> residency_manager_;
    RunnerCache runner_cache_;
    GraphCutTensorCache graph_cut_cache_;
    ComputeWorkspace workspace_;
    std::unordered_set<ggml_tensor*> assigned_params_;
    std::vector<ggml_backend_t> runtime_backends_;
    uint64_t max_graph_vram_bytes_ = 0;
    bool layer_split_enabled_      = false;
    std::vector<uint64_t> backend_limits_;
    ggml_graph_cut::PlanCache plan_cache_;
    std::unordered_map<ggml_tensor*, ggml_backend_t> layer_split_placement_;
    std::unordered_map<ggml_tensor*, ggml_backend_t> node_backends_;
    bool layer_split_warned_ = false;
    std::map<ggml_backend_t, uint64_t> peak_compute_bytes_;
    uint64_t segment_count_ = 0;
    bool started_           = false;
    bool executing_         = false;
};

class ExecutionEngine {
public:
    // `manager`: the manager that owns the engine; null for a private engine.
    explicit ExecutionEngine(DeviceResidencyManager* manager);
    ~ExecutionEngine();
    ExecutionEngine(const ExecutionEngine&)            = delete;
    ExecutionEngine& operator=(const ExecutionEngine&) = delete;

    ExecutionSession& create_session(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager);
    void release_session(ExecutionSession& session);
    bool start(ExecutionSession& session);
    void end(ExecutionSession& session);
    ComputeResult execute(ExecutionSession& session, const ComputeTask& task);
    void sync_residency(ExecutionSession& session);
    void clear_cache(ExecutionSession& session);
    void discard_graph(ExecutionSession& session);
    bool ensure_capacity(DeviceResidencyManager& manager, const DeviceMemoryRequest& request,
                         const std::vector<ggml_tensor*>& tensors,
                         const std::vector<std::vector<ggml_tensor*>>& segments,
                         const std::vector<ggml_tensor*>& protected_tensors);

    DeviceResidencyManager* manager() const { return manager_; }
    const std::map<uint64_t, std::unique_ptr<ExecutionSession>>& sessions() const { return sessions_; }

    // The question whether the work of this engine's runners is to stop (the
    // owner's cancellation), asked before every graph run, before every
    // segment and, on CPU back-ends, between the nodes of a graph: a yes ends
    // the run with GGML_STATUS_ABORTED. None (never stop) by default; set it
    // before running graphs, and clear it before what it reads goes away.
    void set_stop_check(std::function<bool()> check) { stop_check_ = std::move(check); }
    bool stop_requested() const { return stop_check_ && stop_check_(); }

private:
    std::map<uint64_t, std::unique_ptr<ExecutionSession>> sessions_;
    DeviceResidencyManager* manager_ = nullptr;
    std::function<bool()> stop_check_;
};

// One task's run in one session: placement, measuring, memory requests and
// the segment loop.
class GraphExecution {
public:
    GraphExecution(ExecutionEngine& engine, ExecutionSession& session, const ComputeTask& task);

    bool execute_graph(ggml_cgraph* gf, int n_threads, bool skip_output, const std::function<bool()>& on_outputs_ready);
    bool execute_segment(ggml_cgraph* graph, int n_threads, const std::function<void()>& on_start);
    void copy_data_to_backend_tensor(ggml_cgraph* gf);
    Tensor<float> read_graph_tensor(ggml_tensor* tensor, const char* label);

    ggml_tensor* canonical_param_tensor(ggml_tensor* tensor) const;
    std::vector<ggml_tensor*> collect_used_param_tensors(ggml_cgraph* gf) const;
    ggml_backend_t backend_for_weight(const ggml_tensor* tensor) const;
    const ggml_graph_cut::Plan& resolve_graph_cut_plan(ggml_cgraph* gf);
    bool assign_graph_cut_layer_split_backends(ggml_cgraph* gf);
    void pin_multi_device_nodes(ggml_backend_sched_t scheduler, ggml_cgraph* gf, ggml_cgraph* original);
    ComputeWorkspace::Measurement measure(ggml_cgraph* gf, const std::unordered_set<ggml_tensor*>* keep);
    std::vector<DeviceMemoryRequest> memory_requests(const std::vector<BackendBufferSize>& buffers,
                                                     uint64_t extra_bytes) const;
    bool fits(const std::vector<DeviceMemoryRequest>& requests, const std::vector<ggml_tensor*>& tensors) const;
    // False (after an error line) when the host-memory compute buffers the
    // measurement asks for exceed what the host can allocate now.
    bool host_buffers_fit(const std::vector<BackendBufferSize>& buffers) const;

    int status() const { return status_; }
    Tensor<float>& output() { return output_; }

private:
    ExecutionEngine& engine_;
    ExecutionSession& session_;
    const ComputeTask& task_;
    std::shared_ptr<DeviceResidencyManager> manager_;
    std::unordered_set<const ggml_tensor*> params_;
    int status_ = -1;
    Tensor<float> output_;
};

// The tensor library's buffer over host memory (used by the model loader).
ggml_backend_buffer_t vx_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr, size_t size,
                                                          size_t max_tensor_size);

} // namespace vx
