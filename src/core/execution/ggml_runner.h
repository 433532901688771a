// The base of every network runner. A runner owns the tensor-library contexts
// its network lives in (weights' metadata, and the graph being built), the
// host data queued for graph inputs, two built-in constant inputs and the
// switches graph-building code reads through its context. It executes
// nothing itself: each run is packed into a compute task and handed to the
// execution engine through the runner's session, and the graph's final node
// comes back as a host tensor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/execution/device_residency.h"
#include "core/execution/execution_engine.h"
#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "ggml.h"

class GGMLRunner {
public:
    // `residency_manager` may be null: the runner then gets a private engine
    // and runs only graphs that read no weights; a graph that reads weights
    // fails in its weight preparation, since weights are prepared by the
    // manager.
    GGMLRunner(ggml_backend_t runtime_backend, std::shared_ptr<DeviceResidencyManager> residency_manager);
    GGMLRunner(const GGMLRunner&)            = delete;
    GGMLRunner& operator=(const GGMLRunner&) = delete;

    // Short snake_case id of the network; prefixes every message about it.
    virtual std::string get_desc() = 0;
    virtual ~GGMLRunner();
    virtual GGMLRunnerContext get_context(ggml_cgraph* gf = nullptr);

    // ---- lifetime ------------------------------------------------------------------------
    bool runner_start();
    // Ends the runner's use of its devices: compute buffers, kept tensors and
    // weight residency of its session are released.
    void runner_end();

    // ---- contexts ------------------------------------------------------------------------
    void alloc_params_ctx();
    void free_params_ctx();
    void alloc_compute_ctx();
    void free_compute_ctx();
    void reset_compute_ctx();
    ggml_cgraph* new_graph_custom(size_t graph_size);

    // ---- running -------------------------------------------------------------------------
    // Builds the graph with `get_graph` (null: give up) and runs it. The result
    // is the graph's final node; an engaged empty tensor with `skip_output`;
    // empty on failure (see last_compute_status_).
    std::optional<vx::Tensor<float>> compute(std::function<ggml_cgraph*()> get_graph, int n_threads,
                                             bool release_after_run = false, bool skip_output = false,
                                             const std::function<bool()>& on_outputs_ready = {});
    bool prepare_compute_graph(const std::function<ggml_cgraph*()>& get_graph, ggml_cgraph** gf_out);
    ggml_cgraph* get_compute_graph(const std::function<ggml_cgraph*()>& get_graph);
    void prepare_build_in_tensor_before();
    void prepare_build_in_tensor_after(ggml_cgraph* gf);

    // ---- inputs and outputs of graph-building code ---------------------------------------
    // Marks the tensor as an input and queues the host data for it; the caller
    // keeps the data alive until compute returns.
    void set_backend_tensor_data(ggml_tensor* tensor, const void* data);
    // A new input in the compute context carrying the host tensor (rank 1 to
    // 5; rank 5 folds its last two extents); null for an empty tensor.
    template <typename T>
    ggml_tensor* make_optional_input(const vx::Tensor<T>& tensor);
    // A graph input carrying a host tensor's data to the runtime back-end.
    ggml_tensor* to_backend(ggml_tensor* tensor);
    // Keeps the tensor after the run under the name (readable from the next run).
    void cache(std::string name, ggml_tensor* tensor, ggml_cgraph* gf);
    // Drops the tensors kept by earlier runs.
    void free_cache_ctx_and_buffer();
    // Drops the graph-cut plans cached for earlier graphs.
    void free_graph_cut_plans();
    // Appends size-1 dimensions up to the rank.
    static vx::Tensor<float> restore_trailing_singleton_dims(std::optional<vx::Tensor<float>> tensor, int rank);
    static vx::Tensor<float> restore_trailing_singleton_dims(vx::Tensor<float> tensor, int rank);

    // ---- weights -------------------------------------------------------------------------
    // The tensor or the first of its view sources that is a weight of params_ctx.
    ggml_tensor* canonical_param_tensor(ggml_tensor* tensor) const;
    // Every weight the graph's leaves read, once, in first-use order.
    std::vector<ggml_tensor*> collect_used_param_tensors(ggml_cgraph* gf);
    void rebuild_params_tensor_set();

    // ---- settings from the runner's owner -----------------------------------------------
    void set_flash_attention_enabled(bool enabled);
    void set_scale_overrides(float linear_scale, float attn_scale);
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter);
    void set_max_graph_vram_bytes(uint64_t bytes);
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends);
    void set_graph_cut_layer_split_enabled(bool enabled);
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits);

    int last_compute_status() const { return last_compute_status_; }

protected:
    std::shared_ptr<vx::ExecutionEngine> engine_;
    vx::ExecutionSession* session_ = nullptr;
    int last_compute_status_       = 0;

public:
    ggml_backend_t runtime_backend = nullptr;
    ggml_context* params_ctx       = nullptr;
    ggml_context* compute_ctx      = nullptr;

protected:
    std::unique_ptr<uint8_t[]> compute_ctx_buffer_;
    bool graph_active_ = false;
    std::shared_ptr<WeightAdapter> weight_adapter_;
    std::weak_ptr<DeviceResidencyManager> residency_manager_;
    bool params_tensor_set_dirty_ = true;
    std::vector<float> one_values_{1.0f};
    ggml_tensor* one_tensor_ = nullptr;
    std::vector<int32_t> zero_int_values_{0};
    ggml_tensor* zero_int_tensor_ = nullptr;
    std::map<ggml_tensor*, const void*> backend_tensor_data_;
    std::vector<std::pair<ggml_tensor*, std::string>> debug_tensors_;
    std::string final_result_name_ = "ggml_runner_final_result_tensor";

public:
    // Copied into every context; the last four are written by the owner directly.
    bool flash_attn_enabled    = false;
    bool sage_attn_enabled     = false;
    float linear_scale         = 0.0f;
    float attn_scale           = 0.0f;
    bool conv2d_direct_enabled = false;
    bool conv3d_direct_enabled = false;
    bool circular_x            = false;
    bool circular_y            = false;
    // Test hook: copied into every context's max_buffer_size_override.
    size_t max_buffer_size_override = 0;

protected:
    std::unordered_set<ggml_tensor*> params_tensor_set_;
};

extern template ggml_tensor* GGMLRunner::make_optional_input<float>(const vx::Tensor<float>&);
extern template ggml_tensor* GGMLRunner::make_optional_input<int>(const vx::Tensor<int>&);
