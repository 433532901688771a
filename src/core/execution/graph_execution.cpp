// One task's run in one execution session: where weights and nodes go, how
// much memory each graph or segment asks for, and the segment loop that binds,
// measures, prepares weights, allocates, computes and keeps what later
// segments need. Also the engine's entry for one run.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/callbacks.h"
#include "core/execution/execution_engine.h"
#include "core/execution/layer_split_partition.h"
#include "core/execution/segment_graph_bindings.h"
#include "core/execution/segment_weight_pipeline.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/host_memory.h"
#include "core/log.h"
#include "core/tensor/tensor_ggml.h"

namespace vx {

namespace {

// Doubles as the ceiling of add_saturating, so a memory sum that would overflow stays at the
// largest value and is judged as not fitting, where a wrapped sum would look small.
constexpr uint64_t kLargest         = std::numeric_limits<uint64_t>::max();
// 128 MiB (128 shifted left by 20 bits), added per device request when execute_graph asks whether
// the unsegmented graph fits. A graph that fits by less than this margin is therefore run in
// segments.
constexpr uint64_t kSegmentHeadroom = uint64_t(128) << 20; // added to every whole-graph request
constexpr double kMiB               = 1024.0 * 1024.0;

// The test subtracts instead of adding, so it cannot overflow itself. With b = 10, an a above
// kLargest - 10 gives kLargest; any smaller or equal a gives the exact sum.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > kLargest - b ? kLargest : a + b; }

// These operations only reinterpret the memory of their source and compute nothing, so
// pin_multi_device_nodes leaves their placement to the scheduler.
bool is_view_op(ggml_op op) {
    return op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

// The device of a weight's storage: a buffer used for weights, not host
// memory, whose buffer type has a device. Null otherwise.
ggml_backend_dev_t weight_device(const ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return nullptr;
    }
    ggml_backend_buffer_t buffer = ggml_graph_cut::tensor_buffer(tensor);
    // All three conditions matter: a compute buffer says nothing about where weights live, and a
    // weight kept in host memory must not pull its node to a device. Such tensors give null, and
    // the caller then keeps the device it already had.
    if (buffer == nullptr || ggml_backend_buffer_get_usage(buffer) != GGML_BACKEND_BUFFER_USAGE_WEIGHTS ||
        ggml_backend_buffer_is_host(buffer)) {
        return nullptr;
    }
    ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(buffer);
    return buft != nullptr ? ggml_backend_buft_get_device(buft) : nullptr;
}

// The plan of a graph run unsegmented: one segment "graph" holding every node.
ggml_graph_cut::Plan whole_graph_plan(ggml_cgraph* gf, const ggml_graph_cut::Plan& resolved,
                                      const std::unordered_set<const ggml_tensor*>& params) {
    ggml_graph_cut::Plan plan;
    plan.built    = false;
    plan.has_cuts = false;
    plan.valid    = true;
    ggml_graph_cut::Segment segment;
    // Taken over from the resolved plan, which describes the same graph; the remaining fields of
    // the segment are filled from the graph itself.
    segment.compute_bytes = resolved.graph_compute_bytes;
    segment.name          = "graph";
    const int n_nodes     = ggml_graph_n_nodes(gf);
    segment.nodes.reserve(static_cast<size_t>(n_nodes));
    for (int i = 0; i < n_nodes; ++i) {
        segment.nodes.push_back(i);
    }
    const int n_leafs = ggml_graph_cut::leaf_count(gf);
    segment.inputs.reserve(static_cast<size_t>(n_leafs));
    for (int i = 0; i < n_leafs; ++i) {
        bool weight = false;
        // Follows the view chain, because a leaf may be a view of a weight and not the weight
        // itself. The walk stops at the first match; such a leaf gets kind 2, any other leaf kind
        // 0.
        for (const ggml_tensor* t = ggml_graph_cut::leaf_tensor(gf, i); t != nullptr && !weight; t = t->view_src) {
            weight = params.count(t) != 0;
        }
        ggml_graph_cut::Segment::InputRef input;
        input.kind       = weight ? 2 : 0;
        input.leaf_index = i;
        input.node_index = -1;
        segment.inputs.push_back(std::move(input));
    }
    plan.segments.push_back(std::move(segment));
    return plan;
}

// Compute callback of one segment: the start function runs the first time
// the session's back-end begins a split.
struct ComputeStart {
    // Compared with the back-end the scheduler reports, so splits on other devices pass without
    // effect. If no split runs on this back-end, the start function is not called at all.
    ggml_backend_t backend                 = nullptr;
    const std::function<void()>* on_start = nullptr;
    bool fired                             = false;

    static void callback(ggml_backend_t backend, void* user_data) {
        auto* self = static_cast<ComputeStart*>(user_data);
        if (self->fired || backend != self->backend) {
            return;
        }
        // Set before the call, so a later split of the same graph on this back-end finds it true
        // and does not start the work a second time.
        self->fired = true;
        (*self->on_start)();
    }
};

// Removes the segment's callbacks from the scheduler however computing ends.
struct SchedulerCallbacks {
    ggml_backend_sched_t scheduler;
    ~SchedulerCallbacks() { ggml_backend_sched_set_compute_callback(scheduler, nullptr, nullptr); }
};

// Runs a clean-up once: explicitly, or when the scope is left by an exception
// (then without letting a second exception out).
class SegmentCleanup {
public:
    explicit SegmentCleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
    // After an explicit run() the stored function is empty and nothing happens here. Otherwise the
    // scope was left early, possibly while an exception is unwinding; a second one escaping from a
    // destructor would terminate the process, hence the catch-all.
    ~SegmentCleanup() {
        if (fn_) {
            try {
                run();
            } catch (...) {
            }
        }
    }
    SegmentCleanup(const SegmentCleanup&)            = delete;
    SegmentCleanup& operator=(const SegmentCleanup&) = delete;

    void run() {
        // The function is moved out and the member cleared before the call, so a function that
        // throws is not run again by the destructor.
        std::function<void()> fn = std::move(fn_);
        fn_                      = nullptr;
        if (fn) {
            fn();
        }
    }

private:
    std::function<void()> fn_;
};

// The indices of a dimension that are printed: the first three and the last three.
std::vector<int64_t> shown_indices(int64_t extent) {
    // Up to six indices are listed in full; beyond that the two groups of three cannot overlap. An
    // extent of 6 gives 0 to 5, an extent of 10 gives 0, 1, 2, 7, 8, 9. Zero or a negative extent
    // gives an empty list, so the caller's loop does not run.
    if (extent <= 6) {
        std::vector<int64_t> all(static_cast<size_t>(std::max<int64_t>(extent, 0)));
        for (int64_t i = 0; i < extent; ++i) {
            all[static_cast<size_t>(i)] = i;
        }
        return all;
    }
    return {0, 1, 2, extent - 3, extent - 2, extent - 1};
}

// Prints the shape, then a sample of at most six indices per dimension, so at most 6*6*6*6 = 1296
// values however large the tensor is. An empty tensor prints its shape alone.
void print_debug_tensor(const char* label, const Tensor<float>& values) {
    std::printf("%s: shape(", label);
    const TensorShape& shape = values.shape();
    for (size_t d = 0; d < shape.size(); ++d) {
        std::printf("%s%lld", d == 0 ? "" : ", ", static_cast<long long>(shape[d]));
    }
    std::printf(")\n");
    std::fflush(stdout);
    if (values.empty()) {
        return;
    }
    // Missing dimensions count as 1, so lower ranks use the same four loops. Of a tensor with more
    // than four dimensions, only the entries at index 0 of the further dimensions are sampled.
    int64_t e[4] = {1, 1, 1, 1};
    for (size_t d = 0; d < shape.size() && d < 4; ++d) {
        e[d] = shape[d];
    }
    const std::vector<float>& data = values.values();
    for (int64_t i : shown_indices(e[3])) {
        for (int64_t j : shown_indices(e[2])) {
            for (int64_t k : shown_indices(e[1])) {
                for (int64_t l : shown_indices(e[0])) {
                    // The first dimension varies fastest in memory, while the printed index lists
                    // the last one first. With shape (4, 3, 2, 1), the entry [0, 1, 2, 3] lies at
                    // 3 + 4 * (2 + 3 * (1 + 2 * 0)) = 23, the last of 24 values.
                    const int64_t index = l + e[0] * (k + e[1] * (j + e[2] * i));
                    std::printf("  [%lld, %lld, %lld, %lld] = ", static_cast<long long>(i),
                                static_cast<long long>(j), static_cast<long long>(k), static_cast<long long>(l));
                    std::printf("%f\n", static_cast<double>(data[static_cast<size_t>(index)]));
                    std::fflush(stdout);
                }
            }
        }
    }
}

// Installs the engine's stop question on the CPU back-ends of one run and
// removes it again at the end of the run.
struct StopQuestion {
    // Null and repeated candidates are skipped; the session's back-end and the workspace's CPU
    // back-end may be the same one. A back-end is recorded only if it accepted the callback, so
    // the destructor resets exactly those that were changed.
    StopQuestion(const ExecutionEngine& engine, std::initializer_list<ggml_backend_t> candidates) {
        for (ggml_backend_t backend : candidates) {
            if (backend != nullptr && std::find(backends.begin(), backends.end(), backend) == backends.end() &&
                vx_backend_cpu_set_abort_callback(backend, ask, const_cast<ExecutionEngine*>(&engine))) {
                backends.push_back(backend);
            }
        }
    }
    ~StopQuestion() {
        for (ggml_backend_t backend : backends) {
            vx_backend_cpu_set_abort_callback(backend, nullptr, nullptr);
        }
    }
    StopQuestion(const StopQuestion&)            = delete;
    StopQuestion& operator=(const StopQuestion&) = delete;

    // The engine travels as untyped user data, which is why its const is cast away on
    // installation; it is restored here and the engine is only asked, not changed.
    static bool ask(void* data) { return static_cast<const ExecutionEngine*>(data)->stop_requested(); }

    std::vector<ggml_backend_t> backends;
};

} // namespace

// ---- the engine's entry -------------------------------------------------------------------

ComputeResult ExecutionEngine::execute(ExecutionSession& session, const ComputeTask& task) {
    // Runs one task in the session and turns each outcome into a status, with 0 for success alone.
    // The steps after the try block run on success and on failure alike, so the session is left
    // ready for its next run. Exceptions from the graph's run do not reach the caller.
    ComputeResult result;
    // A session carries one run at a time: its workspace, caches and node placement are shared
    // state that a nested run would overwrite. Such a call, or a task without a graph, gets the
    // result as it was default-constructed.
    if (session.executing_ || task.graph == nullptr) {
        return result;
    }
    // Asked before start(session), so a stop that is already pending leaves the session untouched.
    if (stop_requested()) {
        LOG_VERBOSE("%s not run: stop requested", task.desc.c_str());
        result.status = GGML_STATUS_ABORTED;
        return result;
    }
    start(session);
    session.executing_ = true;

    try {
        // Lives only inside the try block, so its hold on the residency manager is gone before the
        // session-wide clean-up below begins.
        GraphExecution execution(*this, session, task);
        if (execution.execute_graph(task.graph, task.n_threads, task.skip_output, task.on_outputs_ready)) {
            result.status = 0;
            result.output = std::move(execution.output());
        } else {
            // A failed run never reports success, whatever status a step left.
            result.status = execution.status() != 0 ? execution.status() : -1;
        }
    } catch (const std::bad_alloc&) {
        // Running out of host memory gets -2, the same status execute_graph uses when measuring or
        // allocating fails; other exceptions give -1.
        result.status = -2;
        LOG_ERROR("%s graph allocation failed", task.desc.c_str());
    } catch (const std::exception& e) {
        result.status = -1;
        LOG_ERROR("%s graph execution failed on %s: %s", task.desc.c_str(), ggml_backend_name(session.backend_),
                  e.what());
    } catch (...) {
        result.status = -1;
        LOG_ERROR("%s graph execution failed on %s: unknown exception", task.desc.c_str(),
                  ggml_backend_name(session.backend_));
    }

    // Needed even after a failure or an exception, since work handed to a back-end may still be
    // using the buffers released below. If synchronizing fails, the run counts as failed with -1,
    // even if the graph itself had reported success.
    const bool synchronized = session.workspace_.segment_end();
    if (!synchronized) {
        result.status = -1;
    }
    const bool succeeded = synchronized && result.status == 0;
    // The runner's cache is told the outcome because tensors captured by a failed run must be told
    // apart from those of a complete one.
    session.runner_cache_.graph_end(succeeded);
    // The empty set names nothing to keep: tensors passed between segments belong to a single run
    // and are dropped here, also when the run broke off between two segments.
    session.graph_cut_cache_.prune({});
    if (!succeeded) {
        // The output may have been read before a later step failed, so it is cleared to keep a
        // failed result from carrying data. The workspace is released only in this case; after a
        // success it stays for the next run to reuse.
        result.output = Tensor<float>();
        session.workspace_.release();
    }
    // Cleared before the residency is brought up to date, so an exception from that call does not
    // leave the session refusing every later run.
    session.executing_ = false;
    sync_residency(session);
    return result;
}

// ---- construction and weights ---------------------------------------------------------------

GraphExecution::GraphExecution(ExecutionEngine& engine, ExecutionSession& session, const ComputeTask& task)
    : engine_(engine), session_(session), task_(task), manager_(session.residency_manager_.lock()) {
    // The weight set starts with what the task names and is widened below by each graph leaf the
    // manager recognizes. Without a manager it stays as the task gave it. The constructor's lock()
    // on the manager keeps it alive until this object ends.
    params_.insert(task.used_params.begin(), task.used_params.end());
    if (!manager_) {
        return;
    }
    if (task.graph != nullptr) {
        const int n_leafs = ggml_graph_cut::leaf_count(task.graph);
        for (int i = 0; i < n_leafs; ++i) {
            ggml_tensor* resolved = manager_->resolve_param_tensor(ggml_graph_cut::leaf_tensor(task.graph, i));
            if (resolved != nullptr) {
                params_.insert(resolved);
            }
        }
    }
    // Records in the session which of the manager's tensors it has used. Entries are only added
    // here, so the set covers the weights of earlier runs as well as this one.
    for (const ggml_tensor* param : params_) {
        ggml_tensor* resolved = manager_->resolve_param_tensor(param);
        if (resolved != nullptr) {
            session_.assigned_params_.insert(resolved);
        }
    }
}

ggml_tensor* GraphExecution::canonical_param_tensor(ggml_tensor* tensor) const {
    // Weights are recognized by pointer, so the tensor itself is tested first and then its view
    // sources. A reshaped view of a weight thus leads to the weight, which is the object that has
    // storage and can be placed or loaded; null means no weight is involved.
    for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
        if (params_.count(t) != 0) {
            return t;
        }
    }
    return nullptr;
}

std::vector<ggml_tensor*> GraphExecution::collect_used_param_tensors(ggml_cgraph* gf) const {
    std::vector<ggml_tensor*> used;
    if (gf == nullptr || params_.empty()) {
        return used;
    }
    const int n_leafs = ggml_graph_cut::leaf_count(gf);
    std::unordered_set<const ggml_tensor*> seen;
    seen.reserve(static_cast<size_t>(n_leafs));
    for (int i = 0; i < n_leafs; ++i) {
        ggml_tensor* param = canonical_param_tensor(ggml_graph_cut::leaf_tensor(gf, i));
        // Views of one weight are separate leaves but resolve to the same pointer, and the set
        // lets only the first through. For leaves w1, a view of w1, an input and w2, the result is
        // w1, w2. Counting w1 twice would overstate the memory needed.
        if (param != nullptr && seen.insert(param).second) {
            used.push_back(param);
        }
    }
    return used;
}

ggml_backend_t GraphExecution::backend_for_weight(const ggml_tensor* tensor) const {
    ggml_backend_dev_t device = weight_device(tensor);
    if (device == nullptr) {
        return nullptr;
    }
    // Devices are compared and not back-ends, as a buffer knows only its device. The session's own
    // back-end is preferred; then the first runtime back-end on that device is taken. Null means
    // the weight's location gives no advice on placing a node.
    if (ggml_backend_get_device(session_.backend_) == device) {
        return session_.backend_;
    }
    for (ggml_backend_t backend : session_.runtime_backends_) {
        if (ggml_backend_get_device(backend) == device) {
            return backend;
        }
    }
    return nullptr;
}

// Used for the layer split and again for the segment loop. Both pass the same graph, weight set
// and session cache, so they cut the graph at the same places.
const ggml_graph_cut::Plan& GraphExecution::resolve_graph_cut_plan(ggml_cgraph* gf) {
    GGML_ASSERT(gf != nullptr);
    return ggml_graph_cut::resolve_plan(session_.backend_, gf, &session_.plan_cache_, params_, task_.desc.c_str());
}

// ---- layer split ------------------------------------------------------------------------------

bool GraphExecution::assign_graph_cut_layer_split_backends(ggml_cgraph* gf) {
    // The map is keyed by node pointers of one graph. Left over from an earlier run, an entry
    // could match a new node that happens to reuse the address and send it to the wrong device, so
    // it is emptied even when the split is off.
    session_.node_backends_.clear();
    if (!session_.layer_split_enabled_) {
        return true;
    }
    const char* desc = task_.desc.c_str();
    if (session_.runtime_backends_.empty()) {
        LOG_ERROR("%s graph-cut layer split requires multiple runtime backends", desc);
        return false;
    }
    GGML_ASSERT(gf != nullptr);
    const ggml_graph_cut::Plan& plan = resolve_graph_cut_plan(gf);

    // Without at least two segments there is nothing to distribute. The run does not fail: all
    // weights and nodes are assigned to the session's own back-end, which still needs the manager,
    // because it is the one that places weights.
    if (!(plan.valid && plan.has_cuts && plan.segments.size() >= 2)) {
        if (!manager_) {
            LOG_ERROR("%s weight manager is not set for graph-cut layer split", desc);
            return false;
        }
        const std::string primary_name = layer_split_backend_device_display_name(session_.backend_);
        const std::vector<ggml_tensor*> used = collect_used_param_tensors(gf);
        if (!used.empty() && !manager_->assign_compute_backend(used, session_.backend_)) {
            LOG_ERROR("%s graph-cut layer split failed to assign unmarked graph params to %s", desc,
                      primary_name.c_str());
            return false;
        }
        // The placement outlives this run in the session: measure reads it to learn where a weight
        // will be, and the partition of a later graph receives it too.
        for (ggml_tensor* param : used) {
            session_.layer_split_placement_[param] = session_.backend_;
        }
        const int n_nodes = ggml_graph_n_nodes(gf);
        for (int i = 0; i < n_nodes; ++i) {
            session_.node_backends_[ggml_graph_node(gf, i)] = session_.backend_;
        }
        // Warns once per session; a runner that computes the same unmarked graph many times
        // reports it at verbose level from then on.
        if (!session_.layer_split_warned_) {
            LOG_WARN("%s graph-cut layer split: graph has no mark_graph_cut segments; using primary backend %s for %zu "
                     "graph params",
                     desc, primary_name.c_str(), used.size());
            session_.layer_split_warned_ = true;
        } else {
            LOG_VERBOSE("%s graph-cut layer split: graph has no mark_graph_cut segments; using primary backend %s for "
                        "%zu graph params",
                        desc, primary_name.c_str(), used.size());
        }
        return true;
    }

    std::vector<ggml_backend_t> split_backends;
    // The session's back-end comes first and the runtime back-ends follow in their order. The
    // partition answers in the same order, so assignment.tensors[i] below belongs to
    // split_backends[i].
    split_backends.push_back(session_.backend_);
    for (ggml_backend_t backend : session_.runtime_backends_) {
        if (backend != nullptr) {
            split_backends.push_back(backend);
        }
    }
    if (!manager_) {
        LOG_ERROR("%s weight manager is not set for graph-cut layer split", desc);
        return false;
    }
    GraphCutLayerSplitAssignment assignment;
    const std::function<ggml_tensor*(ggml_tensor*)> canonical = [this](ggml_tensor* t) {
        return canonical_param_tensor(t);
    };
    if (!partition_graph_cut_layer_split(desc, gf, plan, split_backends, session_.backend_limits_,
                                         session_.max_graph_vram_bytes_, session_.layer_split_placement_, canonical,
                                         &assignment)) {
        return false;
    }
    for (size_t i = 0; i < split_backends.size() && i < assignment.tensors.size(); ++i) {
        // A back-end may receive no weights, in which case the manager is not asked. A refusal for
        // any other group fails the whole run, since nodes would be pinned to a device their
        // weights do not reach.
        if (assignment.tensors[i].empty()) {
            continue;
        }
        if (!manager_->assign_compute_backend(assignment.tensors[i], split_backends[i])) {
            LOG_ERROR("%s graph-cut layer split failed to assign params to %s", desc,
                      layer_split_backend_device_display_name(split_backends[i]).c_str());
            return false;
        }
    }
    session_.node_backends_ = std::move(assignment.node_backends);
    log_graph_cut_layer_split_assignment(desc, split_backends, assignment);
    return true;
}

// ---- node pinning and measuring -------------------------------------------------------------

void GraphExecution::pin_multi_device_nodes(ggml_backend_sched_t scheduler, ggml_cgraph* gf, ggml_cgraph* original) {
    // Tells the scheduler where to run each node before it allocates. It serves two callers:
    // allocation passes the graph itself, while measuring passes a copy together with the
    // original. A node that is not pinned here is left to the scheduler's own choice.
    if (scheduler == nullptr || gf == nullptr) {
        return;
    }
    const bool multi_device = !session_.runtime_backends_.empty();
    ggml_backend_t cpu      = session_.workspace_.cpu_backend();
    // Carried from node to node on purpose: with several devices, a node with neither an assigned
    // back-end nor a weight on a device stays where the previous one went, which avoids needless
    // copies between devices. With one device it remains the session's back-end throughout.
    ggml_backend_t current  = session_.backend_;
    const int n_nodes       = ggml_graph_n_nodes(gf);
    const int n_original    = original != nullptr ? ggml_graph_n_nodes(original) : 0;
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        if (multi_device) {
            // Placement is keyed by the original nodes, so a copied node is looked up through the
            // original at the same index. Searching with the copy's own pointer would find
            // nothing.
            ggml_tensor* key = original != nullptr ? (i < n_original ? ggml_graph_node(original, i) : nullptr) : node;
            auto it          = key != nullptr ? session_.node_backends_.find(key) : session_.node_backends_.end();
            if (it != session_.node_backends_.end()) {
                current = it->second;
            } else {
                // Without an assigned back-end the node follows its weights. If its sources lie on
                // several devices, the last such source decides.
                for (ggml_tensor* src : node->src) {
                    ggml_backend_t weight_backend = backend_for_weight(src);
                    if (weight_backend != nullptr) {
                        current = weight_backend;
                    }
                }
            }
        }
        // Placed after the choice of device, so a skipped view can still move the current device
        // for the nodes behind it.
        if (node->op == GGML_OP_NONE || is_view_op(node->op)) {
            continue;
        }

        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(current);
        const size_t max_size           = buft != nullptr ? ggml_backend_buft_get_max_size(buft) : SIZE_MAX;
        if (!vx_backend_is(current, "Vulkan") && max_size != SIZE_MAX) {
            const size_t alignment = ggml_backend_buft_get_alignment(buft);
            // The limit is rounded down to a multiple of the alignment: a maximum of 1000 bytes
            // with alignment 64 gives 15 * 64 = 960. A tensor of exactly 960 bytes still passes,
            // one above it does not.
            const size_t limit     = alignment > 0 ? max_size / alignment * alignment : max_size;
            bool too_large         = ggml_backend_buft_get_alloc_size(buft, node) > limit;
            // The sources count as well as the result, because the node can only run on the device
            // if each of them fits into a single buffer there.
            for (const ggml_tensor* src : node->src) {
                too_large = too_large || (src != nullptr && ggml_backend_buft_get_alloc_size(buft, src) > limit);
            }
            if (too_large) {
                // An oversized node goes to the CPU if there is one that supports it. Otherwise it
                // is left unpinned, and in no case is it pinned to the device whose limit it
                // exceeds.
                if (cpu != nullptr && ggml_backend_supports_op(cpu, node)) {
                    ggml_backend_sched_set_tensor_backend(scheduler, node, cpu);
                }
                continue;
            }
        }
        if (ggml_backend_supports_op(current, node)) {
            ggml_backend_sched_set_tensor_backend(scheduler, node, current);
        }
    }
}

ComputeWorkspace::Measurement GraphExecution::measure(ggml_cgraph* gf, const std::unordered_set<ggml_tensor*>* keep) {
    // Answers where a tensor's storage lies outside the compute buffers. Weights are answered with
    // their assigned device, or the session's back-end if none was recorded. Outputs to be kept
    // are answered like weights, as they get storage of their own from bind_outputs; null marks an
    // ordinary tensor.
    const ComputeWorkspace::WeightBackendFn weight_backend = [this, keep](ggml_tensor* t) -> ggml_backend_t {
        if (keep != nullptr && keep->count(t) != 0) {
            return session_.backend_;
        }
        if (params_.count(t) == 0) {
            return nullptr;
        }
        auto it = session_.layer_split_placement_.find(t);
        return it != session_.layer_split_placement_.end() ? it->second : session_.backend_;
    };
    // Measuring works on a copy of the graph: node i of the copy is node i of
    // the measured graph, which keys the session's node placement.
    const ComputeWorkspace::BeforeAllocationFn pin_against_original = [this, gf](ggml_backend_sched_t sched,
                                                                                 ggml_cgraph* copy) {
        pin_multi_device_nodes(sched, copy, gf);
    };
    return session_.workspace_.measure(gf, weight_backend, pin_against_original, session_.runtime_backends_.empty());
}

// ---- memory requests --------------------------------------------------------------------------

std::vector<DeviceMemoryRequest> GraphExecution::memory_requests(const std::vector<BackendBufferSize>& buffers,
                                                                 uint64_t extra_bytes) const {
    std::vector<DeviceMemoryRequest> requests;
    requests.reserve(buffers.size());
    const auto& runtime = session_.runtime_backends_;
    for (const BackendBufferSize& entry : buffers) {
        DeviceMemoryRequest request;
        request.backend        = entry.backend;
        request.owner          = &session_;
        request.resident_bytes = session_.resident_bytes(entry.backend);
        const uint64_t held    = session_.workspace_.bytes(entry.backend);
        // Only growth is requested, since what the workspace already holds is paid for. A buffer
        // of 300 MB with 200 MB held asks for 100 MB; with 400 MB held it asks for 0, where a
        // plain unsigned subtraction would wrap to a huge number.
        request.required_bytes = entry.bytes > held ? entry.bytes - held : 0;
        // The extra bytes stand for tensors that outlive the graph or segment, in the runner's
        // cache or the cache between segments. They are charged once, to the session's own
        // back-end.
        if (entry.backend == session_.backend_) {
            request.required_bytes = add_saturating(request.required_bytes, extra_bytes);
        }
        request.budget_bytes = session_.max_graph_vram_bytes_;
        if (!runtime.empty()) {
            // Limits are listed with the session's back-end at 0 and runtime back-end k at 1 + k.
            // With two runtime back-ends the second has position 2; if only two limits were given,
            // it keeps the general budget set above. The starting value, one past the last runtime
            // back-end, stands for a back-end in neither place, such as the CPU.
            size_t position = 1 + runtime.size();
            if (entry.backend == session_.backend_) {
                position = 0;
            } else {
                for (size_t k = 0; k < runtime.size(); ++k) {
                    if (runtime[k] == entry.backend) {
                        position = 1 + k;
                        break;
                    }
                }
            }
            if (position < session_.backend_limits_.size()) {
                request.budget_bytes = session_.backend_limits_[position];
            }
        }
        requests.push_back(request);
    }
    return requests;
}

// A host buffer beyond what the host can hand out is refused before it is
// made: the allocation itself would succeed and touching it would end this
// process or another, while a refusal lets the caller retry smaller (an
// autoencoder in tiles).
bool GraphExecution::host_buffers_fit(const std::vector<BackendBufferSize>& buffers) const {
    uint64_t required = 0;
    for (const BackendBufferSize& entry : buffers) {
        if (entry.backend == nullptr || !vx_backend_is_cpu(entry.backend)) {
            continue;
        }
        const uint64_t held = session_.workspace_.bytes(entry.backend);
        // Needs of several CPU entries are added up, because they all draw on the same host
        // memory, and only the part beyond what the workspace holds is counted.
        required            = add_saturating(required, entry.bytes > held ? entry.bytes - held : 0);
    }
    if (required == 0) { // the workspace holds them already: nothing to ask the host for
        return true;
    }
    const int64_t available = vx_allocatable_ram_bytes();
    // A negative figure cannot be compared with a need, so it does not cause a refusal.
    if (available < 0 || required <= (uint64_t)available) {
        return true;
    }
    LOG_ERROR("%s needs %.1f MB of compute buffers, more than the %.1f MB the host can allocate", task_.desc.c_str(),
              (double)required / (1024.0 * 1024.0), (double)available / (1024.0 * 1024.0));
    return false;
}

bool GraphExecution::fits(const std::vector<DeviceMemoryRequest>& requests,
                          const std::vector<ggml_tensor*>& tensors) const {
    // Without a manager there is nobody to load weights or judge capacity, so the answer is yes
    // exactly when no weights are needed.
    if (!manager_) {
        return tensors.empty();
    }
    // Each device is judged on its own, and a single one that lacks room makes the whole answer
    // no.
    for (const DeviceMemoryRequest& request : requests) {
        if (!manager_->fits_compute_backend_capacity(request, tensors)) {
            return false;
        }
    }
    return true;
}

// ---- the segment loop ---------------------------------------------------------------------------

bool GraphExecution::execute_graph(ggml_cgraph* gf, int n_threads, bool skip_output,
                                   const std::function<bool()>& on_outputs_ready) {
    // Comes first because measuring depends on the placement it leaves in the session. A false
    // return here may leave status_ at 0, which execute reports as -1.
    if (!assign_graph_cut_layer_split_backends(gf)) {
        return false;
    }
    const std::vector<ggml_tensor*> used = collect_used_param_tensors(gf);
    GGML_ASSERT(gf != nullptr);
    const char* desc                      = task_.desc.c_str();
    ExecutionSession& s                   = session_;
    const ggml_graph_cut::Plan& resolved  = resolve_graph_cut_plan(gf);

    // Segments are an alternative to the layer split, so they are considered only with a single
    // device that is not the CPU, with a manager that allows them and a plan that really has two
    // or more. If one condition is missing, the graph runs whole, whether or not it fits.
    const bool possible = s.runtime_backends_.empty() && !vx_backend_is_cpu(s.backend_) && manager_ &&
                          manager_->segmented_compute_enabled() && resolved.valid && resolved.has_cuts &&
                          resolved.segments.size() >= 2;
    bool segmented = false;
    ComputeWorkspace::Measurement whole_measurement;
    // Asks with a compute buffer of 0 bytes, so only the weights are weighed.
    if (possible && !fits(memory_requests({{s.backend_, 0}}, 0), used)) {
        segmented = true; // the weights alone do not fit: no whole-graph measurement
    } else {
        whole_measurement = measure(gf, nullptr);
        // A measurement without any buffer means it failed. Going on would reserve nothing and
        // break later, at allocation.
        if (whole_measurement.buffers.empty()) {
            status_ = -2;
            return false;
        }
        if (!host_buffers_fit(whole_measurement.buffers)) {
            status_ = GGML_STATUS_ALLOC_FAILED;
            return false;
        }
        if (possible) {
            // Second question, now with the measured buffers, the tensors the runner will keep and
            // the headroom. A measured need of 900 MiB with nothing held is asked for as 1028 MiB;
            // if that and the weights do not fit, the graph is segmented.
            std::vector<DeviceMemoryRequest> requests =
                memory_requests(whole_measurement.buffers, s.runner_cache_.pending_bytes(gf));
            for (DeviceMemoryRequest& request : requests) {
                request.required_bytes = add_saturating(request.required_bytes, kSegmentHeadroom);
            }
            segmented = !fits(requests, used);
        }
    }

    // Declared outside the branch because plan below may refer to it for the whole loop. With a
    // one-segment plan the unsegmented run passes through the same loop as a segmented one.
    ggml_graph_cut::Plan whole_plan;
    if (!segmented) {
        whole_plan = whole_graph_plan(gf, resolved, params_);
    }
    const ggml_graph_cut::Plan& plan = segmented ? resolved : whole_plan;
    const size_t n_segments          = plan.segments.size();

    if (n_segments != s.segment_count_ && (s.segment_count_ > 1 || segmented)) {
        LOG_VERBOSE("%s using %zu segment%s", desc, n_segments, n_segments == 1 ? "" : "s");
    }

    SegmentGraphBindings bindings(s.graph_cut_cache_, plan, gf);
    // Bindings and pipeline span all segments: one carries tensors from segment to segment, the
    // other can load the next segment's weights while the current one computes. Prefetching is
    // pointless with a single segment, hence the last argument.
    SegmentWeightPipeline pipeline(s.residency_manager_, s.backend_, s.owner_id(), gf, plan, params_,
                                   segmented && manager_ && manager_->prefetch_enabled());
    std::map<ggml_backend_t, uint64_t> peaks;

    for (size_t i = 0; i < n_segments; ++i) {
        const ggml_graph_cut::Segment& segment = plan.segments[i];
        const bool last                        = i + 1 == n_segments;
        ggml_context* segment_ctx              = nullptr;
        // The lambdas below capture these variables by reference, so they see the values of the
        // moment they are called. They are declared before the clean-up object, which is therefore
        // destroyed first and still finds them alive.
        ComputeWorkspace::Measurement measurement;
        uint64_t extra_bytes = 0;
        const char* failed   = nullptr;

        // Called up to three times per segment, while weights are prepared, before allocation and
        // after it. It goes from cheap to costly: compare as things stand, then give back
        // workspace memory beyond the measurement and recount, then have the pipeline make room.
        // Residency is synchronized first, so the manager decides on current numbers.
        const std::function<bool()> capacity_check = [&]() -> bool {
            engine_.sync_residency(s);
            std::vector<DeviceMemoryRequest> requests = memory_requests(measurement.buffers, extra_bytes);
            if (fits(requests, pipeline.segment_params(i))) {
                return true;
            }
            if (s.workspace_.release_excess(measurement)) {
                engine_.sync_residency(s);
                requests = memory_requests(measurement.buffers, extra_bytes);
            }
            if (!pipeline.ensure_segment_capacity(i, requests)) {
                if (manager_) {
                    status_ = -2;
                }
                return false;
            }
            return true;
        };

        // Segment clean-up, after success and failure alike, also when an
        // exception leaves the segment.
        SegmentCleanup cleanup([&] {
            // The order matters: the devices must be idle before bindings are undone and weights
            // let go, and the segment's context is freed last because its tensors may be referred
            // to until then.
            if (!s.workspace_.segment_end()) {
                status_ = -1;
            }
            bindings.restore();
            pipeline.segment_end();
            if (segment_ctx != nullptr) {
                ggml_free(segment_ctx);
                segment_ctx = nullptr;
            }
            try {
                engine_.sync_residency(s);
            } catch (...) {
            }
        });

        // Runs the phases in order; the first failure names its phase.
        [&] {
            // Frees what this segment and later ones do not need before anything new is requested,
            // so that memory can serve the weights and buffers below.
            s.graph_cut_cache_.prune(segment.keep_at_start);
            bindings.reset(segment);
            if (!bindings.bind_cached_inputs(segment, desc)) {
                failed = "input binding";
                return;
            }

            // A segment gets a graph of its own, whose context the clean-up frees; the unsegmented
            // run uses the caller's graph directly and leaves segment_ctx null.
            ggml_cgraph* sg = segmented ? ggml_graph_cut::build_segment_graph(gf, segment, &segment_ctx) : gf;
            std::unordered_set<ggml_tensor*> keep;
            if (segmented) {
                for (size_t k = 0; k < segment.outputs.size(); ++k) {
                    ggml_tensor* node = ggml_graph_cut::output_tensor(gf, segment, k);
                    // An output is written straight into kept storage only if it is a marked cut,
                    // a later segment wants it by name and the back-end can bind it. Outputs
                    // failing this stay ordinary nodes and are left to capture after the run.
                    if (ggml_graph_cut::is_graph_cut_tensor(node) && segment.keep_after.count(node->name) != 0 &&
                        GraphCutTensorCache::can_bind_output(s.backend_, node)) {
                        keep.insert(node);
                    }
                }
                measurement = measure(sg, &keep);
            } else {
                // The graph was already measured when the choice between whole and segmented was
                // made, so it is not measured again.
                measurement = whole_measurement;
            }

            if (!s.workspace_.prepare(measurement)) {
                status_ = -2;
                failed  = "workspace preparation";
                return;
            }
            const auto compute_extra = [&] {
                // The last segment has no successor, so only the runner's own cached tensors count
                // for it.
                uint64_t extra = last ? 0 : s.graph_cut_cache_.estimate_output_bytes(gf, segment);
                return add_saturating(extra, s.runner_cache_.pending_bytes(sg));
            };
            extra_bytes = compute_extra();
            // Weight preparation runs the capacity check itself, with the measurement and extra
            // bytes set just above; both must be filled in before this call.
            if (!pipeline.segment_start(i, capacity_check)) {
                failed = "weight preparation";
                return;
            }
            // Repeated because the capacity check inside segment_start may have released workspace
            // memory. The state prepared before the weights were loaded can no longer be relied
            // on.
            if (!s.workspace_.prepare(measurement)) {
                status_ = -2;
                failed  = "workspace preparation";
                return;
            }
            if (!capacity_check()) {
                failed = "workspace capacity check";
                return;
            }
            // Must come before allocation, so the kept outputs already have storage when the
            // scheduler places the other nodes, as the measurement assumed.
            if (!s.graph_cut_cache_.bind_outputs(keep)) {
                status_ = -2;
                failed  = "output cache allocation";
                return;
            }
            // Worked out again because the kept outputs now have their storage, so what is still
            // to come may differ from the first estimate.
            extra_bytes = compute_extra();
            // This time the graph itself is allocated and not a copy, so its own nodes are the
            // keys and no original is passed.
            const ComputeWorkspace::BeforeAllocationFn pin = [this](ggml_backend_sched_t sched, ggml_cgraph* graph) {
                pin_multi_device_nodes(sched, graph, nullptr);
            };
            if (!s.workspace_.allocate(sg, measurement, pin)) {
                status_ = -2;
                failed  = "workspace allocation";
                return;
            }
            for (const BackendBufferSize& entry : measurement.buffers) {
                // Records what the workspace really holds after allocation, not what was measured,
                // and keeps the highest value over all segments.
                uint64_t& peak = peaks[entry.backend];
                peak           = std::max(peak, s.workspace_.bytes(entry.backend));
            }
            // The scheduler may need host memory that the measurement has no entry for, so the CPU
            // back-end is looked at separately.
            if (ggml_backend_t cpu = s.workspace_.cpu_backend(); cpu != nullptr) {
                uint64_t& peak = peaks[cpu];
                peak           = std::max(peak, s.workspace_.bytes(cpu));
            }
            if (!capacity_check()) {
                failed = "allocated capacity check";
                return;
            }
            // Input data can be written only now, as the inputs had no storage before allocation.
            copy_data_to_backend_tensor(sg);
            const std::vector<DeviceMemoryRequest> requests = memory_requests(measurement.buffers, extra_bytes);
            if (!requests.empty()) {
                // Only queues the loading of the next segment's weights; submit_next sends it off
                // once the device has begun computing, so the transfer overlaps with the
                // computation and does not delay it.
                pipeline.enqueue_next(i, requests.front());
            }
            LOG_DEBUG("%s executing segment %zu/%zu: %s", desc, i + 1, n_segments, segment.name.c_str());
            const std::function<void()> submit = [&pipeline] { pipeline.submit_next(); };
            if (!execute_segment(sg, n_threads, submit)) {
                failed = "execution";
                return;
            }
            // Captured right after computing, while the results are still in the workspace, which
            // the next segment reuses. The cache between segments is skipped if the runner's own
            // capture failed.
            int cache_status = s.runner_cache_.capture(sg);
            if (cache_status == 0) {
                cache_status = s.graph_cut_cache_.capture(gf, segment, desc);
            }
            if (cache_status != 0) {
                status_ = cache_status;
                failed  = "output caching";
                return;
            }
            engine_.sync_residency(s);
            if (last) {
                // Called once, after the last segment has computed and before its output is read
                // back. Returning false fails the run, although the computation itself succeeded.
                if (on_outputs_ready && !on_outputs_ready()) {
                    failed = "output finalization";
                    return;
                }
                // With skip_output the tensor stays empty and the run still counts as success;
                // without it, an empty tensor means that reading failed.
                if (!skip_output) {
                    output_ = read_graph_tensor(task_.output, "output");
                    if (output_.empty()) {
                        failed = "output readback";
                        return;
                    }
                }
            }
            // Called here as well as in the clean-up, so that a failed synchronization is reported
            // as a failure of this segment. Pruning follows it, because kept tensors may be
            // released only once no device uses them.
            if (!s.workspace_.segment_end()) {
                status_ = -1;
                failed  = "workspace synchronization";
                return;
            }
            s.graph_cut_cache_.prune(segment.keep_after);
        }();

        if (failed != nullptr) {
            LOG_ERROR("%s segment %zu/%zu (%s) failed during %s", desc, i + 1, n_segments, segment.name.c_str(),
                      failed);
        }
        cleanup.run();
        if (failed != nullptr) {
            // Later segments are not tried, since they would read tensors this one did not
            // deliver.
            return false;
        }
    }

    // Repeated runs of the same graph usually give the same figures, so they are logged only when
    // the segment count or a peak differs from the last successful run.
    if (n_segments != s.segment_count_ || peaks != s.peak_compute_bytes_) {
        for (const auto& [backend, bytes] : peaks) {
            LOG_VERBOSE("%s compute buffer size: %.2f MB(%s) on %s (peak across %zu segment%s)", desc,
                        static_cast<double>(bytes) / kMiB, vx_backend_is_cpu(backend) ? "RAM" : "VRAM",
                        ggml_backend_name(backend), n_segments, n_segments == 1 ? "" : "s");
        }
        s.peak_compute_bytes_ = std::move(peaks);
        s.segment_count_      = n_segments;
    }
    return true;
}

bool GraphExecution::execute_segment(ggml_cgraph* graph, int n_threads, const std::function<void()>& on_start) {
    // Checked before each segment, so a stop request takes effect between segments even on a
    // device that cannot be interrupted while computing.
    if (engine_.stop_requested()) {
        status_ = GGML_STATUS_ABORTED;
        LOG_VERBOSE("%s stopped before a segment", task_.desc.c_str());
        return false;
    }
    ComputeWorkspace& workspace = session_.workspace_;
    // The thread count is set for each segment on both CPU back-ends in play: the session's own,
    // if it is one, and the one the scheduler falls back to for single nodes.
    if (vx_backend_is_cpu(session_.backend_)) {
        vx_backend_cpu_set_n_threads(session_.backend_, n_threads);
    }
    if (workspace.cpu_backend() != nullptr) {
        vx_backend_cpu_set_n_threads(workspace.cpu_backend(), n_threads);
    }
    // The CPU back-ends ask the engine between nodes whether to stop, for
    // this run only: the back-ends may outlive the engine.
    StopQuestion stop_question{engine_, {session_.backend_, workspace.cpu_backend()}};
    ggml_backend_sched_t scheduler = workspace.scheduler();
    GGML_ASSERT(scheduler != nullptr);
    ggml_backend_sched_set_eval_callback(scheduler, vx_get_backend_eval_callback(),
                                         vx_get_backend_eval_callback_data());

    // The scheduler holds a pointer to this object while computing, so it is declared outside the
    // inner block, whose end removes the callback before the object goes away.
    ComputeStart start;
    start.backend  = session_.backend_;
    start.on_start = &on_start;
    ggml_status status;
    {
        SchedulerCallbacks callbacks{scheduler};
        ggml_backend_sched_set_compute_callback(scheduler, ComputeStart::callback, &start);
        status = ggml_backend_sched_graph_compute_async(scheduler, graph);
    }
    // Computing was only started asynchronously, so results may be read only after this wait. It
    // also precedes the status check, so a failed run is not left with work in flight.
    workspace.synchronize();
    if (status != GGML_STATUS_SUCCESS) {
        status_ = static_cast<int>(status);
        LOG_ERROR("%s compute failed: %s", task_.desc.c_str(), ggml_status_to_string(status));
        return false;
    }

    if (task_.debug_tensors.empty()) {
        return true;
    }
    // Debug tensors are listed for the whole graph, but a segment prints only those it contains;
    // the others are passed over silently and get their turn in their own segment.
    const std::unordered_set<const ggml_tensor*> members = cache_graph_tensors(graph);
    for (const auto& [tensor, label] : task_.debug_tensors) {
        if (tensor == nullptr || members.count(tensor) == 0) {
            continue;
        }
        if (ggml_graph_cut::tensor_buffer(tensor) == nullptr) {
            LOG_WARN("%s skip debug tensor '%s': tensor buffer not set", task_.desc.c_str(), label.c_str());
            continue;
        }
        if (tensor->type != GGML_TYPE_F32) {
            LOG_WARN("%s skip debug tensor '%s': only GGML_TYPE_F32 is supported, got %s", task_.desc.c_str(),
                     label.c_str(), ggml_type_name(tensor->type));
            continue;
        }
        print_debug_tensor(label.c_str(), make_vx_tensor_from_ggml<float>(tensor));
    }
    return true;
}

// ---- inputs and outputs -------------------------------------------------------------------------

void GraphExecution::copy_data_to_backend_tensor(ggml_cgraph* gf) {
    GGML_ASSERT(gf != nullptr);
    const std::unordered_set<const ggml_tensor*> members = cache_graph_tensors(gf);
    // Goes through all queued inputs for each segment and writes those the graph contains. An
    // input used by two segments is written twice, which is needed because the workspace may have
    // reused its memory in between.
    for (const auto& [tensor, data] : task_.backend_tensor_data) {
        if (tensor == nullptr || data == nullptr || members.count(tensor) == 0) {
            continue;
        }
        // A tensor without storage is skipped with a warning and the run goes on. A view is tested
        // separately below, as its buffer is that of its view source.
        if (tensor->view_src == nullptr && (tensor->buffer == nullptr || tensor->data == nullptr)) {
            LOG_WARN("%s skip backend tensor copy: tensor buffer not set, name='%s', ne=[%lld,%lld,%lld,%lld], "
                     "type=%s",
                     task_.desc.c_str(), ggml_get_name(tensor), static_cast<long long>(tensor->ne[0]),
                     static_cast<long long>(tensor->ne[1]), static_cast<long long>(tensor->ne[2]),
                     static_cast<long long>(tensor->ne[3]), ggml_type_name(tensor->type));
            continue;
        }
        if (tensor->view_src != nullptr && (tensor->view_src->buffer == nullptr || tensor->data == nullptr)) {
            LOG_WARN("%s graph exec skip tensor copy: name=%s op=%s reason=buffer_not_set data=%p view_src=%p "
                     "view_src_buffer=%p",
                     task_.desc.c_str(), tensor->name[0] != '\0' ? tensor->name : "<unnamed>", ggml_op_name(tensor->op),
                     tensor->data, static_cast<void*>(tensor->view_src),
                     static_cast<void*>(tensor->view_src->buffer));
            continue;
        }
        // Copies the tensor's full byte size, so the queued host data must be at least that long;
        // its length is not known here and cannot be checked.
        ggml_backend_tensor_set(tensor, data, 0, ggml_nbytes(tensor));
    }
}

// Each failure is logged and answered with an empty tensor, without setting status_. The segment
// loop takes an empty result as a failed readback, and execute then reports -1.
Tensor<float> GraphExecution::read_graph_tensor(ggml_tensor* tensor, const char* label) {
    const char* desc = task_.desc.c_str();
    if (tensor == nullptr) {
        LOG_ERROR("%s %s tensor is null", desc, label);
        return Tensor<float>();
    }
    if (tensor->type != GGML_TYPE_F32) {
        LOG_ERROR("%s %s tensor type mismatch: got %s", desc, label, ggml_type_name(tensor->type));
        return Tensor<float>();
    }
    // Looks up the buffer through the helper that also serves views, so an output that is a view
    // of another tensor can be read as well.
    if (ggml_graph_cut::tensor_buffer(tensor) == nullptr) {
        LOG_ERROR("%s %s tensor buffer missing: name=%s op=%s buffer=%p view_src=%p view_src_buffer=%p data=%p", desc,
                  label, tensor->name[0] != '\0' ? tensor->name : "<unnamed>", ggml_op_name(tensor->op),
                  static_cast<void*>(tensor->buffer), static_cast<void*>(tensor->view_src),
                  tensor->view_src != nullptr ? static_cast<void*>(tensor->view_src->buffer) : nullptr, tensor->data);
        return Tensor<float>();
    }
    return make_vx_tensor_from_ggml<float>(tensor);
}

} // namespace vx
