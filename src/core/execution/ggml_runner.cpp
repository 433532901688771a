/*
 * Builds ggml graphs for one model and hands them to a session of a shared or private engine.
 * compute() starts the session, builds the graph in a fresh compute context, packs it into a task
 * and passes it on; two guards clean up on each way out after that. Weight headers stay in
 * params_ctx as long as the runner lives, while graph tensors and the registered host pointers
 * last until free_compute_ctx(). make_optional_input(), to_backend() and cache() therefore need
 * the live context that compute() provides during the graph callback.
 */
#include "core/execution/ggml_runner.h"

#include <algorithm>
#include <exception>
#include <new>
#include <type_traits>

#include "core/cpu/conv3d.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "core/tensor/tensor_ggml.h"

namespace {

// A ggml context has a fixed size and cannot grow, so these counts are hard limits on the tensors
// a runner can describe.
constexpr size_t kParamsCtxTensors  = 32768;
constexpr size_t kComputeCtxTensors = 327680;

size_t compute_ctx_size() {
    // The graph share covers ggml's default graph size; a larger graph from new_graph_custom()
    // takes the rest from the space for tensor headers.
    return ggml_tensor_overhead() * kComputeCtxTensors + ggml_graph_overhead();
}

size_t compute_ctx_buffer_size() {
    // Rounds up to a multiple of 8: 4001 becomes 4008, and 4008 stays as it is.
    return (compute_ctx_size() + 7) / 8 * 8;
}

} // namespace

// ---- construction ------------------------------------------------------------------------

GGMLRunner::GGMLRunner(ggml_backend_t runtime_backend, std::shared_ptr<DeviceResidencyManager> residency_manager)
    : runtime_backend(runtime_backend), residency_manager_(residency_manager) {
    GGML_ASSERT(runtime_backend != nullptr);
    // Runners with the same manager share its engine. Without a manager the engine is private and
    // has a null manager, which is what the assertion in create_session() expects.
    engine_  = residency_manager ? residency_manager->execution_engine()
                                 : std::make_shared<vx::ExecutionEngine>(nullptr);
    session_ = &engine_->create_session(runtime_backend, residency_manager);
    alloc_params_ctx();
}

GGMLRunner::~GGMLRunner() {
    // Each step has its own try block, so a failure in one does not skip the next and nothing
    // escapes the destructor.
    try {
        runner_end();
    } catch (...) {
    }
    try {
        engine_->release_session(*session_);
    } catch (...) {
    }
    // release_session() has destroyed the object behind this pointer.
    session_ = nullptr;
    // The weights die with the context that describes them: the manager must
    // not keep them registered (nor their stored data) past this runner.
    if (auto manager = residency_manager_.lock(); manager && params_ctx != nullptr) {
        std::vector<ggml_tensor*> params;
        for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t != nullptr;
             t = ggml_get_next_tensor(params_ctx, t)) {
            params.push_back(t);
        }
        try {
            if (!manager->unregister_param_tensors(params)) {
                LOG_ERROR("a runner ends while the model manager holds its weights in use");
            }
        } catch (...) {
        }
    }
    free_compute_ctx();
    free_params_ctx();
}

GGMLRunnerContext GGMLRunner::get_context(ggml_cgraph* gf) {
    GGMLRunnerContext ctx;
    ctx.backend               = runtime_backend;
    ctx.ggml_ctx              = compute_ctx;
    ctx.graph                 = gf;
    ctx.flash_attn_enabled    = flash_attn_enabled;
    ctx.sage_attn_enabled     = sage_attn_enabled;
    ctx.linear_scale          = linear_scale;
    ctx.attn_scale            = attn_scale;
    ctx.conv2d_direct_enabled = conv2d_direct_enabled;
    ctx.conv3d_direct_enabled = conv3d_direct_enabled;
    ctx.circular_x            = circular_x;
    ctx.circular_y            = circular_y;
    ctx.ip_adapter_tokens     = nullptr;
    ctx.ip_adapter_strength   = 1.0f;
    ctx.max_buffer_size_override = max_buffer_size_override;
    ctx.weight_adapter        = weight_adapter_;
    ctx.debug_tensors         = &debug_tensors_;
    // The callbacks capture the runner, and cache_tensor also the graph, so the context must not
    // be used after either is gone.
    ctx.get_cached_tensor     = [this](const std::string& name) { return session_->runner_cache_.get(name); };
    ctx.cache_tensor          = [this, gf](const std::string& name, ggml_tensor* tensor) { cache(name, tensor, gf); };
    ctx.set_backend_tensor_data = [this](ggml_tensor* tensor, const void* data) {
        set_backend_tensor_data(tensor, data);
    };
    return ctx;
}

// ---- lifetime ----------------------------------------------------------------------------

bool GGMLRunner::runner_start() {
    return engine_->start(*session_);
}

void GGMLRunner::runner_end() {
    // The assertion forbids ending the session from inside a graph callback. In compute() the flag
    // is cleared by the graph-end guard before the runner-end guard gets here.
    GGML_ASSERT(!graph_active_);
    engine_->end(*session_);
    // The context lives inside compute_ctx_buffer_, so it has to be freed before the buffer.
    free_compute_ctx();
    compute_ctx_buffer_.reset();
    // 3-D convolutions keep their scratch from step to step within a pass.
    vx_cpu::release_conv_3d_scratch();
}

// ---- contexts ----------------------------------------------------------------------------

void GGMLRunner::alloc_params_ctx() {
    // The last field is no_alloc: the context holds only tensor headers, and the weight data needs
    // memory from elsewhere.
    ggml_init_params params = {ggml_tensor_overhead() * kParamsCtxTensors, nullptr, true};
    params_ctx              = ggml_init(params);
    GGML_ASSERT(params_ctx != nullptr);
    params_tensor_set_.clear();
    params_tensor_set_dirty_ = true;
}

void GGMLRunner::free_params_ctx() {
    if (params_ctx != nullptr) {
        ggml_free(params_ctx);
        params_ctx = nullptr;
    }
    // The set holds pointers into the freed context, and none may survive it.
    params_tensor_set_.clear();
    params_tensor_set_dirty_ = true;
}

void GGMLRunner::alloc_compute_ctx() {
    // The buffer is kept from run to run and goes only in runner_end(). ggml_free() does not
    // release memory that was passed in.
    if (!compute_ctx_buffer_) {
        // Left uninitialised: only the headers actually used are touched.
        compute_ctx_buffer_.reset(new uint8_t[compute_ctx_buffer_size()]);
    }
    ggml_init_params params = {compute_ctx_size(), compute_ctx_buffer_.get(), true};
    compute_ctx             = ggml_init(params);
    GGML_ASSERT(compute_ctx != nullptr);
}

void GGMLRunner::free_compute_ctx() {
    // Both containers refer to tensors of this context and are emptied with it. A second call
    // finds a null context and does no harm.
    debug_tensors_.clear();
    if (compute_ctx != nullptr) {
        ggml_free(compute_ctx);
        compute_ctx = nullptr;
    }
    backend_tensor_data_.clear();
}

void GGMLRunner::reset_compute_ctx() {
    free_compute_ctx();
    alloc_compute_ctx();
}

ggml_cgraph* GGMLRunner::new_graph_custom(size_t graph_size) {
    // A graph's capacity is fixed when it is created, so the nodes the adapter adds must be
    // counted here.
    if (weight_adapter_) {
        graph_size += weight_adapter_->get_extra_graph_size();
    }
    return ggml_new_graph_custom(compute_ctx, graph_size, false);
}

// ---- graph preparation -------------------------------------------------------------------

void GGMLRunner::prepare_build_in_tensor_before() {
    // Created before the callback runs, so that graph code can find both constants by name. Their
    // values are members of the runner and outlive the graph.
    one_tensor_ = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, 1);
    ggml_set_name(one_tensor_, VX_BUILD_IN_ONE);
    set_backend_tensor_data(one_tensor_, one_values_.data());

    zero_int_tensor_ = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, 1);
    ggml_set_name(zero_int_tensor_, VX_BUILD_IN_ZERO_INT);
    set_backend_tensor_data(zero_int_tensor_, zero_int_values_.data());
}

void GGMLRunner::prepare_build_in_tensor_after(ggml_cgraph* gf) {
    // Expanding puts the constants into the graph even when no node reads them, so they are given
    // memory like the other inputs.
    ggml_build_forward_expand(gf, one_tensor_);
    ggml_build_forward_expand(gf, zero_int_tensor_);
}

ggml_cgraph* GGMLRunner::get_compute_graph(const std::function<ggml_cgraph*()>& get_graph) {
    prepare_build_in_tensor_before();
    ggml_cgraph* gf = get_graph();
    if (gf == nullptr) {
        return nullptr;
    }
    if (ggml_graph_n_nodes(gf) > 0) {
        // Must happen before the expansions below, which can append nodes. The callback has to
        // leave its result as the last node; compute() later finds it by the name set here.
        ggml_tensor* final_result = ggml_graph_node(gf, -1);
        ggml_set_name(final_result, final_result_name_.c_str());
        // Nodes expanded after it (kept and debug tensors) may read it; as an
        // output its memory is never reused for them before it is read back.
        ggml_set_output(final_result);
    }
    for (const auto& entry : debug_tensors_) {
        if (entry.first != nullptr) {
            ggml_build_forward_expand(gf, entry.first);
        }
    }
    // Staged tensors may not feed the final result, and without this they would not be computed.
    // Expanding one that cache() already added changes nothing.
    for (const auto& entry : session_->runner_cache_.staged()) {
        if (entry.second != nullptr) {
            ggml_build_forward_expand(gf, entry.second);
        }
    }
    prepare_build_in_tensor_after(gf);
    return gf;
}

bool GGMLRunner::prepare_compute_graph(const std::function<ggml_cgraph*()>& get_graph, ggml_cgraph** gf_out) {
    GGML_ASSERT(gf_out != nullptr);
    // From here on, tensor pointers from an earlier graph are invalid.
    reset_compute_ctx();
    std::function<ggml_cgraph*()> builder = get_graph;
    ggml_cgraph* gf                       = get_compute_graph(builder);
    if (gf == nullptr) {
        // A callback may return null to give up; `gf_out` is then left untouched.
        free_compute_ctx();
        return false;
    }
    *gf_out = gf;
    return true;
}

// ---- running -----------------------------------------------------------------------------

namespace {

// Whatever happens in a run: drop the graph state of a failed run and the
// compute context, and leave the running state.
struct GraphEndGuard {
    GGMLRunner* runner;
    vx::ExecutionEngine* engine;
    vx::ExecutionSession* session;
    const int* status;
    bool* graph_active;

    ~GraphEndGuard() {
        // Read through the pointer when the scope ends, so the status stored last decides. It
        // starts at -1, which makes an early return count as a failure.
        if (*status != 0) {
            try {
                engine->discard_graph(*session);
            } catch (...) {
            }
        }
        runner->free_compute_ctx();
        *graph_active = false;
    }
};

// Ends the runner's use of its devices after the run when asked to.
struct RunnerEndGuard {
    GGMLRunner* runner;
    bool armed;

    ~RunnerEndGuard() {
        if (armed) {
            try {
                runner->runner_end();
            } catch (...) {
            }
        }
    }
};

} // namespace

// Success is told by the optional, not by the tensor in it: with `skip_output` no output node is
// looked up, yet a run with status 0 returns a value. After nullopt, last_compute_status_ holds
// the reason.
std::optional<vx::Tensor<float>> GGMLRunner::compute(std::function<ggml_cgraph*()> get_graph, int n_threads,
                                                     bool release_after_run, bool skip_output,
                                                     const std::function<bool()>& on_outputs_ready) {
    last_compute_status_ = -1;
    // Checked before the guards exist, so a nested call returns without freeing the outer run's
    // context or clearing its flag.
    if (graph_active_) {
        LOG_ERROR("%s does not support reentrant graph execution", get_desc().c_str());
        return std::nullopt;
    }
    if (!engine_->start(*session_)) {
        runner_end();
        return std::nullopt;
    }

    graph_active_ = true;
    // Declared first, so it runs after the graph-end guard.
    RunnerEndGuard runner_end_guard{this, release_after_run};
    // Destructors run in reverse order: this guard clears graph_active_, which runner_end()
    // asserts to be false.
    GraphEndGuard graph_end_guard{this, engine_.get(), session_, &last_compute_status_, &graph_active_};

    try {
        ggml_cgraph* gf = nullptr;
        if (!prepare_compute_graph(get_graph, &gf)) {
            return std::nullopt;
        }
        // Creating a tensor in params_ctx does not mark the set as dirty, so a rebuild is forced
        // to pick up weights added since the last run.
        params_tensor_set_dirty_ = true;
        rebuild_params_tensor_set();

        vx::ComputeTask task;
        task.desc                = get_desc();
        task.graph               = gf;
        task.output              = skip_output ? nullptr : ggml_get_tensor(compute_ctx, final_result_name_.c_str());
        task.used_params         = collect_used_param_tensors(gf);
        task.backend_tensor_data = backend_tensor_data_;
        task.debug_tensors       = debug_tensors_;
        task.n_threads           = n_threads;
        task.skip_output         = skip_output;
        task.on_outputs_ready    = on_outputs_ready;

        vx::ComputeResult result = engine_->execute(*session_, task);
        last_compute_status_     = result.status;
        if (result.status == 0) {
            return std::optional<vx::Tensor<float>>(std::move(result.output));
        }
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        // Caught before std::exception, its base class, to keep the separate status for missing
        // memory.
        last_compute_status_ = -2;
        LOG_ERROR("%s graph allocation failed", get_desc().c_str());
    } catch (const std::exception& e) {
        last_compute_status_ = -1;
        LOG_ERROR("%s graph submission failed: %s", get_desc().c_str(), e.what());
    } catch (...) {
        last_compute_status_ = -1;
        LOG_ERROR("%s graph submission failed: unknown exception", get_desc().c_str());
    }
    return std::nullopt;
}

// ---- inputs and outputs ------------------------------------------------------------------

void GGMLRunner::set_backend_tensor_data(ggml_tensor* tensor, const void* data) {
    ggml_set_input(tensor);
    // Only the pointer is kept, so the data must stay alive and in place until the run has copied
    // it. Registering a tensor again replaces its earlier pointer.
    backend_tensor_data_[tensor] = data;
}

template <typename T>
ggml_tensor* GGMLRunner::make_optional_input(const vx::Tensor<T>& tensor) {
    // An empty tensor stands for an input that was not given, and the graph code gets null.
    if (tensor.numel() == 0) {
        return nullptr;
    }
    GGML_ASSERT(tensor.dim() > 0 && tensor.dim() <= 5);
    const vx::TensorShape& shape = tensor.shape();
    int64_t ne[4]                = {1, 1, 1, 1};
    for (size_t d = 0; d < shape.size() && d < 4; ++d) {
        ne[d] = shape[d];
    }
    // ggml tensors have at most four dimensions, so the last two are merged: {64, 64, 16, 4, 2}
    // becomes {64, 64, 16, 8}. The order of the values does not change.
    if (shape.size() == 5) {
        ne[3] = shape[3] * shape[4];
    }
    const ggml_type type = std::is_same_v<T, float> ? GGML_TYPE_F32 : GGML_TYPE_I32;
    const int n_dims     = static_cast<int>(std::min<int64_t>(tensor.dim(), 4));
    ggml_tensor* input   = ggml_new_tensor(compute_ctx, type, n_dims, ne);
    set_backend_tensor_data(input, tensor.values().data());
    return input;
}

// The template is defined in this source file, so the element types that other files may use have
// to be instantiated here.
template ggml_tensor* GGMLRunner::make_optional_input<float>(const vx::Tensor<float>&);
template ggml_tensor* GGMLRunner::make_optional_input<int>(const vx::Tensor<int>&);

ggml_tensor* GGMLRunner::to_backend(ggml_tensor* tensor) {
    GGML_ASSERT(compute_ctx != nullptr);
    if (tensor == nullptr) {
        return nullptr;
    }
    // A CPU back-end can read the tensor where it is, and one already in device memory needs no
    // copy. Anything else becomes a new input filled from the tensor's host data.
    if (vx_backend_is_cpu(runtime_backend) ||
        (tensor->buffer != nullptr && !ggml_backend_buffer_is_host(tensor->buffer))) {
        return tensor;
    }
    ggml_tensor* input = ggml_dup_tensor(compute_ctx, tensor);
    set_backend_tensor_data(input, tensor->data);
    return input;
}

void GGMLRunner::cache(std::string name, ggml_tensor* tensor, ggml_cgraph* gf) {
    // A view has no memory of its own and shares that of its source; the copy gives the kept
    // tensor its own storage.
    if (tensor != nullptr && tensor->view_src != nullptr) {
        tensor = ggml_cont(compute_ctx, tensor);
    }
    if (tensor != nullptr) {
        // Marked as an output so that its memory is not reused by later nodes before it can be
        // saved.
        ggml_set_output(tensor);
    }
    session_->runner_cache_.stage(name, tensor);
    // Without a graph the tensor is only staged, and get_compute_graph() expands it later.
    if (gf != nullptr && tensor != nullptr) {
        ggml_build_forward_expand(gf, tensor);
    }
}

void GGMLRunner::free_cache_ctx_and_buffer() {
    engine_->clear_cache(*session_);
}

// Ending the session leaves the cut plans in place, so dropping them takes this separate call.
void GGMLRunner::free_graph_cut_plans() { session_->plan_cache_.clear(); }

vx::Tensor<float> GGMLRunner::restore_trailing_singleton_dims(std::optional<vx::Tensor<float>> tensor, int rank) {
    // A failed run thus turns into an empty tensor, which the other overload returns unchanged.
    if (!tensor) {
        return {};
    }
    return restore_trailing_singleton_dims(std::move(*tensor), rank);
}

vx::Tensor<float> GGMLRunner::restore_trailing_singleton_dims(vx::Tensor<float> tensor, int rank) {
    if (tensor.numel() == 0) {
        return tensor;
    }
    // ggml does not record trailing dimensions of size 1. With rank 4, a {64, 64, 4} result
    // becomes {64, 64, 4, 1}; a tensor that already has the rank or more is left alone.
    while (tensor.dim() < rank) {
        tensor.unsqueeze_(static_cast<size_t>(tensor.dim()));
    }
    return tensor;
}

// ---- weights -----------------------------------------------------------------------------

void GGMLRunner::rebuild_params_tensor_set() {
    if (!params_tensor_set_dirty_) {
        return;
    }
    params_tensor_set_.clear();
    // The dirty flag stays set here, so the next call looks again once a context exists.
    if (params_ctx == nullptr) {
        return;
    }
    for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t != nullptr; t = ggml_get_next_tensor(params_ctx, t)) {
        params_tensor_set_.insert(t);
    }
    params_tensor_set_dirty_ = false;
}

ggml_tensor* GGMLRunner::canonical_param_tensor(ggml_tensor* tensor) const {
    // Follows a view back to the weight it was taken from; null means that no weight lies on the
    // chain. The set must be up to date, since this method does not rebuild it.
    for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
        if (params_tensor_set_.count(t) != 0) {
            return t;
        }
    }
    return nullptr;
}

std::vector<ggml_tensor*> GGMLRunner::collect_used_param_tensors(ggml_cgraph* gf) {
    rebuild_params_tensor_set();
    std::vector<ggml_tensor*> used;
    if (gf == nullptr || params_tensor_set_.empty()) {
        return used;
    }
    const int n_leafs = vx::ggml_graph_cut::leaf_count(gf);
    std::unordered_set<ggml_tensor*> seen;
    seen.reserve(static_cast<size_t>(n_leafs));
    for (int i = 0; i < n_leafs; ++i) {
        ggml_tensor* param = canonical_param_tensor(vx::ggml_graph_cut::leaf_tensor(gf, i));
        // Several leaves can lead to the same weight; it is listed once, at its first appearance.
        if (param != nullptr && seen.insert(param).second) {
            used.push_back(param);
        }
    }
    return used;
}

// ---- settings ----------------------------------------------------------------------------

void GGMLRunner::set_flash_attention_enabled(bool enabled) {
    // get_context() copies this value, so a change reaches the next graph built and not one
    // already described.
    flash_attn_enabled = enabled;
}

void GGMLRunner::set_scale_overrides(float linear, float attn) {
    linear_scale = linear;
    attn_scale   = attn;
}

void GGMLRunner::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    weight_adapter_ = adapter;
}

void GGMLRunner::set_max_graph_vram_bytes(uint64_t bytes) {
    session_->max_graph_vram_bytes_ = bytes;
}

void GGMLRunner::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    session_->set_runtime_backends(backends);
}

void GGMLRunner::set_graph_cut_layer_split_enabled(bool enabled) {
    // Switching the split off also forgets the placement made so far; switching it on keeps what
    // is there.
    session_->set_layer_split_enabled(enabled);
}

void GGMLRunner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    session_->set_backend_limits(limits);
}
