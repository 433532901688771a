// Execution plans: the node walk that hands nodes and fused runs to the
// registered kernels, the fusion check, preparation of the steps, and the run
// that alternates native ranges with kernel steps.

#include "ggml-ext-plan-impl.h"

#include "ggml-backend-impl.h"
#include "ggml-impl.h"

#include <algorithm>
#include <limits>

namespace {

// The id is chosen when the plan is created, so repeated full runs present the same native range
// to the back-end under the same id.
struct ggml_cgraph range_view(struct ggml_cgraph * graph, int start, int end, uint64_t uid) {
    struct ggml_cgraph view = ggml_graph_view(graph, start, end);
    view.uid                = uid;
    return view;
}

void optimize_range(ggml_backend_t backend, struct ggml_cgraph * graph, int start, int end,
                    struct ggml_backend_graph_optimize_params * params) {
    if (params == nullptr || backend->iface.graph_optimize == nullptr || start >= end) {
        return;
    }
    struct ggml_cgraph view = ggml_graph_view(graph, start, end);
    backend->iface.graph_optimize(backend, &view, params);
}

// Callers pass just the nodes ahead of this one as the run, so a match means the overwritten
// memory was produced earlier in the same run.
bool is_inplace_on(const struct ggml_tensor * node, struct ggml_tensor * const * run, int count) {
    if (node->view_src == nullptr || ggml_ext_is_view_op(node) || !ggml_ext_is_pure(node, true)) {
        return false;
    }
    const struct ggml_tensor * base = ggml_ext_ultimate_view_src(node);
    return std::find(run, run + count, base) != run + count;
}

// Whether the run graph[first .. first+count) may be computed as one step.
bool fusion_allowed(struct ggml_cgraph * graph, int first, int count) {
    struct ggml_tensor ** nodes = graph->nodes + first;
    const int             last  = count - 1;

    for (int j = 0; j < count; ++j) {
        const struct ggml_tensor * node = nodes[j];
        // A final CPY may write into memory outside the run, as its destination is the result of
        // the step. Elsewhere in the run a CPY has to pass the purity test.
        if (j == last && node->op == GGML_OP_CPY) {
            continue;
        }
        const bool pure    = ggml_ext_is_pure(node, false);
        const bool inplace = is_inplace_on(node, nodes, j);
        if (!pure && !inplace) {
            return false;
        }
        if (j == last && node->view_src != nullptr && !inplace) {
            return false; // a run cannot end in a view
        }
    }

    // Results that stay visible after the run, as graph indices. The last node is always one; a
    // final in-place node adds the node whose memory it overwrites.
    std::vector<int> outputs = {first + last};
    const struct ggml_tensor * tail = nodes[last];
    if (tail->op != GGML_OP_CPY && is_inplace_on(tail, nodes, last)) {
        const struct ggml_tensor * base = ggml_ext_ultimate_view_src(tail);
        const int p = static_cast<int>(std::find(nodes, nodes + last, base) - nodes);
        // The overwritten node can stand for the final result only if both describe exactly the
        // same bytes: same layout here, and no offset anywhere along the view chain below.
        if (!ggml_are_same_layout(tail, base)) {
            return false;
        }
        for (const struct ggml_tensor * t = tail; t != base; t = t->view_src) {
            if (t->view_offs != 0) {
                return false;
            }
        }
        // Counts the uses of the overwritten node inside the run. If the graph's use count is
        // higher, something outside reads it too, and the run is refused. With two uses inside and
        // three in the graph, the fusion fails.
        int uses = 0;
        for (int j = p + 1; j <= last; ++j) {
            for (const struct ggml_tensor * src : nodes[j]->src) {
                uses += src == base ? 1 : 0;
            }
        }
        if (uses != ggml_node_get_use_count(graph, first + p)) {
            return false;
        }
        outputs.push_back(first + p);
    }

    std::vector<int>          idxs(count);
    std::vector<enum ggml_op> ops(count);
    for (int j = 0; j < count; ++j) {
        idxs[j] = first + j;
        ops[j]  = nodes[j]->op;
    }
    // ggml makes the final decision on the subgraph, with the collected outputs exempt from its
    // rule that inner results are not used elsewhere.
    return ggml_can_fuse_subgraph_ext(graph, idxs.data(), count, ops.data(), outputs.data(),
                                      static_cast<int>(outputs.size()));
}

// Number of nodes from index i the kernel claims (0: none).
int claim(const ggml_ext_kernel * kernel, ggml_backend_dev_t dev, struct ggml_cgraph * graph, int i, bool fusion) {
    const ggml_ext_kernel_desc & d    = kernel->desc;
    struct ggml_tensor *         node = graph->nodes[i];
    if (fusion && d.fusion_match != nullptr) {
        const int n = d.fusion_match(dev, graph, i, d.user);
        // A match of one node is not a fusion, and one reaching past the graph's end is refused.
        // When the run is rejected, the kernel may still claim the single node below.
        if (n >= 2 && n <= graph->n_nodes - i && fusion_allowed(graph, i, n)) {
            return n;
        }
    }
    if (d.supports == nullptr || !d.supports(dev, node, d.user)) {
        return 0;
    }
    // For an operation that is not an extension, prefer has a say when the device could compute
    // the node natively. Without a prefer callback, or without native support, a supporting kernel
    // takes the node.
    if (!ggml_ext_is_extension_node(node) && d.prefer != nullptr && ggml_ext_dev_supports_native_op(dev, node) &&
        !d.prefer(dev, node, d.user)) {
        return 0;
    }
    return 1;
}

bool on_view_chain(const struct ggml_tensor * tensor, const struct ggml_tensor * of) {
    for (const struct ggml_tensor * t = of; t != nullptr; t = t->view_src) {
        if (t == tensor) {
            return true;
        }
    }
    return false;
}

// Tells the graph allocator about a run that is computed as one unit. Sources from outside the run
// are tied to its last node, because the step as a whole reads them. Inner results need no memory
// of their own and are offered for skipping.
void report_fused_run(const ggml_ext_step & step, struct ggml_backend_graph_optimize_params * params) {
    const auto &               run  = step.nodes;
    const struct ggml_tensor * last = run.back();
    if (params->add_alloc_dep != nullptr) {
        for (struct ggml_tensor * node : run) {
            for (struct ggml_tensor * src : node->src) {
                if (src != nullptr && std::find(run.begin(), run.end(), src) == run.end()) {
                    params->add_alloc_dep(params->user_data, src, const_cast<struct ggml_tensor *>(last));
                }
            }
        }
    }
    if (params->skip_alloc != nullptr) {
        for (struct ggml_tensor * node : run) {
            // Kept are the last node, the nodes whose memory it is a view of, nodes that already
            // have memory, and graph inputs and outputs, which others may access.
            if (node == last || on_view_chain(node, last) || node->data != nullptr || node->buffer != nullptr ||
                (node->flags & (GGML_TENSOR_FLAG_INPUT | GGML_TENSOR_FLAG_OUTPUT)) != 0) {
                continue;
            }
            params->skip_alloc(params->user_data, node);
        }
    }
}

size_t round_up(size_t size, size_t alignment) {
    if (alignment <= 1) {
        return size;
    }
    // Tests before adding, so that a huge request cannot wrap round to a small size. In the normal
    // case 100 bytes at alignment 32 become 131 / 32 * 32 = 128.
    if (size > std::numeric_limits<size_t>::max() - (alignment - 1)) {
        return std::numeric_limits<size_t>::max(); // cannot be allocated: compute reports it
    }
    return (size + alignment - 1) / alignment * alignment;
}

void prepare_steps(struct ggml_ext_plan * plan) {
    const size_t alignment = ggml_backend_get_alignment(plan->backend);
    for (ggml_ext_step & step : plan->steps) {
        const ggml_ext_kernel_desc & d = step.kernel->desc;
        if (d.prepare == nullptr) {
            continue;
        }
        // Set before the call, so that ggml_ext_plan_free also calls release for a step whose
        // prepare failed. Steps after a failure are never prepared and get no release.
        step.prepared = true;
        size_t size   = 0;
        plan->status  = d.prepare(plan->backend, step.nodes.data(), static_cast<int>(step.nodes.size()), &step.state,
                                  &size, d.user);
        if (plan->status != GGML_STATUS_SUCCESS) {
            return;
        }
        step.workspace_size = round_up(size, alignment);
    }
}

// A step that asked for no workspace gets null. The others get the same buffer, so nothing a step
// leaves there can be relied on by a later one.
enum ggml_status run_step(struct ggml_ext_plan * plan, const ggml_ext_step & step) {
    const ggml_ext_execution_context ctx = {GGML_EXT_ABI_VERSION, plan->backend,
                                            step.workspace_size != 0 ? plan->workspace : nullptr};
    const ggml_ext_kernel_desc &     d   = step.kernel->desc;
    return d.execute(&ctx, step.nodes.data(), static_cast<int>(step.nodes.size()), step.state, d.user);
}

// Does nothing once the buffer exists. The step sizes are fixed during plan creation, so the
// buffer need not grow later.
enum ggml_status ensure_workspace(struct ggml_ext_plan * plan) {
    const size_t size = ggml_ext_plan_workspace_size(plan);
    if (size != 0 && plan->workspace == nullptr) {
        plan->workspace = ggml_backend_alloc_buffer(plan->backend, size);
        if (plan->workspace == nullptr) {
            return GGML_STATUS_ALLOC_FAILED;
        }
    }
    return GGML_STATUS_SUCCESS;
}

// True when the boundary before node `index` falls inside a step.
bool splits_step(const struct ggml_ext_plan * plan, int index) {
    for (const ggml_ext_step & step : plan->steps) {
        // A boundary right before or right after a step is fine: with first 4 and three nodes, 5
        // and 6 split the step while 4 and 7 do not.
        if (index > step.first && index < step.first + static_cast<int>(step.nodes.size())) {
            return true;
        }
    }
    return false;
}

// Carries the two arguments of ggml_ext_plan_execute through the single pointer an executor hands
// back to its callback.
struct executor_run {
    struct ggml_ext_plan * plan;
    struct ggml_cgraph *   graph;
};

enum ggml_status executor_run_fn(void * arg) {
    const auto * run = static_cast<executor_run *>(arg);
    return ggml_ext_plan_execute(run->plan, run->graph);
}

} // namespace

// Walks the graph once and cuts it into kernel steps and the native ranges between them. Returns
// null for a null argument or a device without kernels; a failed prepare still returns a plan,
// with the failure in its status. The caller releases the plan with ggml_ext_plan_free.
struct ggml_ext_plan * ggml_ext_plan_create(ggml_backend_t backend, struct ggml_cgraph * graph,
                                            struct ggml_backend_graph_optimize_params * params, bool allow_fusion) {
    if (backend == nullptr || graph == nullptr) {
        return nullptr;
    }
    ggml_backend_dev_t                         dev     = backend->device;
    const std::vector<const ggml_ext_kernel *> kernels = ggml_ext_kernels(dev, GGML_OP_COUNT, false);
    const int                                  n_nodes = graph->n_nodes;
    if (kernels.empty()) {
        // Without kernels the whole graph is one native range, and it still gets the back-end's
        // own optimization.
        optimize_range(backend, graph, 0, n_nodes, params);
        return nullptr;
    }

    const bool fusion = params != nullptr && allow_fusion;
    if (fusion) {
        // Graph passes run before the walk because steps record node indices, which a later
        // reordering would make wrong. The node count was read above, so a pass must leave it
        // unchanged.
        for (const ggml_ext_kernel * kernel : kernels) {
            if (kernel->desc.graph_pass != nullptr) {
                kernel->desc.graph_pass(dev, graph, kernel->desc.user);
            }
        }
    }

    auto * plan           = new ggml_ext_plan();
    plan->workspace       = nullptr;
    plan->backend         = backend;
    plan->status          = GGML_STATUS_SUCCESS;
    plan->uid             = ggml_graph_next_uid();
    plan->executor        = nullptr;
    plan->executor_state  = nullptr;
    plan->replayable      = false;
    plan->recorded        = false;

    // Start of the native range not yet handed to the back-end. If a kernel claims nodes 4 to 6 of
    // ten, the ranges are [0, 4) and [7, 10).
    int native_end = 0;
    for (int i = 0; i < n_nodes;) {
        struct ggml_tensor * node  = graph->nodes[i];
        int                  count = 0;
        const ggml_ext_kernel * claimed = nullptr;
        // Nodes not marked for computing and nodes that use another tensor's memory cannot start a
        // step. The latter can still be part of a fused run that begins earlier.
        if ((node->flags & GGML_TENSOR_FLAG_COMPUTE) != 0 && node->view_src == nullptr) {
            const ggml_ext_op_t handle = ggml_ext_op_get(node);
            // Kernels come in priority order, so the first one to claim the node wins. All custom
            // nodes share one op value and are told apart by their registered handle.
            for (const ggml_ext_kernel * kernel : kernels) {
                if (kernel->desc.op != node->op || (node->op == GGML_OP_CUSTOM && kernel->desc.custom_op != handle)) {
                    continue;
                }
                count = claim(kernel, dev, graph, i, fusion);
                if (count > 0) {
                    claimed = kernel;
                    break;
                }
            }
        }
        if (claimed == nullptr) {
            ++i;
            continue;
        }

        // Just the nodes before the step are passed on, so the back-end's optimization works on a
        // range that excludes the claimed nodes.
        optimize_range(backend, graph, native_end, i, params);
        ggml_ext_step step;
        step.first          = i;
        step.uid            = ggml_graph_next_uid();
        step.nodes.assign(graph->nodes + i, graph->nodes + i + count);
        step.kernel         = claimed;
        step.state          = nullptr;
        step.prepared       = false;
        step.workspace_size = 0;
        // A count of two or more comes only from a fusion match, which requires params, so the
        // pointer is not null here.
        if (count >= 2) {
            report_fused_run(step, params);
        }
        plan->steps.push_back(std::move(step));
        native_end = i + count;
        i          = native_end;
    }
    optimize_range(backend, graph, native_end, n_nodes, params);

    prepare_steps(plan);
    // An executor is looked for after preparation, once all steps are known to be usable.
    if (fusion && plan->status == GGML_STATUS_SUCCESS) {
        ggml_ext_plan_find_executor(plan);
    }
    return plan;
}

size_t ggml_ext_plan_workspace_size(const struct ggml_ext_plan * plan) {
    size_t size = 0;
    if (plan != nullptr) {
        for (const ggml_ext_step & step : plan->steps) {
            // The steps run one after another in a shared buffer, so the largest request is
            // enough: 256, 1024 and 512 bytes need 1024.
            size = std::max(size, step.workspace_size);
        }
    }
    return size;
}

// Runs the whole graph, through the executor when the plan has executor state and directly
// otherwise. The order matters: the signature is rebuilt first, then a recording may be adopted,
// and a workspace is allocated only if adoption did not bring one.
enum ggml_status ggml_ext_plan_compute(struct ggml_ext_plan * plan, struct ggml_cgraph * graph) {
    if (plan == nullptr || graph == nullptr) {
        return GGML_STATUS_FAILED;
    }
    if (plan->status != GGML_STATUS_SUCCESS) {
        return static_cast<enum ggml_status>(plan->status);
    }
    if (plan->replayable) {
        ggml_ext_plan_sign(plan, graph);
        if (!plan->recorded && plan->workspace == nullptr) {
            ggml_ext_plan_adopt_recording(plan);
        }
    }
    enum ggml_status status = ensure_workspace(plan);
    if (status != GGML_STATUS_SUCCESS) {
        return status;
    }
    if (plan->executor_state == nullptr) {
        return ggml_ext_plan_execute(plan, graph);
    }
    executor_run run = {plan, graph};
    // The executor receives a callback that runs the plan's steps and native ranges. The recorded
    // flag follows the latest run, so a failure clears an earlier success.
    status           = plan->executor->run(plan->executor_state, graph, executor_run_fn, &run);
    plan->recorded   = status == GGML_STATUS_SUCCESS;
    return status;
}

enum ggml_status ggml_ext_plan_execute(struct ggml_ext_plan * plan, struct ggml_cgraph * graph) {
    return ggml_ext_plan_compute_range(plan, graph, 0, graph != nullptr ? graph->n_nodes : 0);
}

// Alternates native ranges with kernel steps and stops at the first failure. For [2, 9) with a
// step on nodes 4 to 6, it computes [2, 4) natively, runs the step, then computes [7, 9) natively.
enum ggml_status ggml_ext_plan_compute_range(struct ggml_ext_plan * plan, struct ggml_cgraph * graph, int start,
                                             int end) {
    if (plan == nullptr || graph == nullptr || start < 0 || end < start || end > graph->n_nodes ||
        splits_step(plan, start) || splits_step(plan, end)) {
        return GGML_STATUS_FAILED;
    }
    if (plan->status != GGML_STATUS_SUCCESS) {
        return static_cast<enum ggml_status>(plan->status);
    }
    // Needed here as well, because a range can be computed without going through
    // ggml_ext_plan_compute.
    enum ggml_status status = ensure_workspace(plan);
    if (status != GGML_STATUS_SUCCESS) {
        return status;
    }
    ggml_backend_t backend = plan->backend;
    int            p       = start;
    for (const ggml_ext_step & step : plan->steps) {
        const int step_end = step.first + static_cast<int>(step.nodes.size());
        // Ends at or before the current position, so this step lies outside the requested range.
        if (step_end <= p) {
            continue;
        }
        if (step.first >= end) {
            break;
        }
        if (p < step.first) {
            struct ggml_cgraph view = range_view(graph, p, step.first, step.uid);
            status                  = backend->iface.graph_compute(backend, &view);
            if (status != GGML_STATUS_SUCCESS) {
                return status;
            }
        }
        status = run_step(plan, step);
        if (status != GGML_STATUS_SUCCESS) {
            return status;
        }
        p = step_end;
    }
    if (p < end) {
        struct ggml_cgraph view = range_view(graph, p, end, plan->uid);
        return backend->iface.graph_compute(backend, &view);
    }
    return GGML_STATUS_SUCCESS;
}

int ggml_ext_plan_step_end(const struct ggml_ext_plan * plan, int index) {
    if (plan == nullptr) {
        return index;
    }
    for (const ggml_ext_step & step : plan->steps) {
        const int last = step.first + static_cast<int>(step.nodes.size()) - 1;
        if (index >= step.first && index <= last) {
            return last;
        }
        // Steps are in graph order, so none after this one can hold the node.
        if (step.first > index) {
            break;
        }
    }
    return index;
}

bool ggml_ext_plan_has_fused_steps(const struct ggml_ext_plan * plan) {
    if (plan == nullptr) {
        return false;
    }
    for (const ggml_ext_step & step : plan->steps) {
        if (step.nodes.size() >= 2) {
            return true;
        }
    }
    return false;
}

// Waits for the back-end first, since pending work may still use the workspace or a step's state.
// The recording is offered to the cache before anything is destroyed; executor state still in the
// plan after that is destroyed here, followed by the step states and the workspace.
void ggml_ext_plan_free(struct ggml_ext_plan * plan) {
    if (plan == nullptr) {
        return;
    }
    ggml_backend_synchronize(plan->backend);
    ggml_ext_plan_keep_recording(plan);
    if (plan->executor_state != nullptr) {
        plan->executor->destroy(plan->executor_state);
        plan->executor_state = nullptr;
    }
    for (ggml_ext_step & step : plan->steps) {
        // Goes by the prepared flag and not by the state, which may be null even though prepare
        // was called.
        if (step.prepared && step.kernel->desc.release != nullptr) {
            step.kernel->desc.release(step.state, step.kernel->desc.user);
        }
    }
    ggml_backend_buffer_free(plan->workspace);
    delete plan;
}
