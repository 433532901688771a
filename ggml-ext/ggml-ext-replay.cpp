// Graph executors offered by back-ends and the process-wide replay cache that
// keeps their recordings (executor state and workspace) for identical graphs
// computed later by new plans.

#include "ggml-ext-plan-impl.h"

#include "ggml-backend-impl.h"
#include "ggml-impl.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

// An entry in the cache owns its state and workspace. Ownership moves in with
// ggml_ext_plan_keep_recording and out again with adoption, eviction or the freeing of the
// back-end.
struct ggml_ext_replay {
    std::vector<uint8_t>                   signature;
    const struct ggml_ext_graph_executor * executor;
    void *                                 state;
    ggml_backend_buffer_t                  workspace;
    size_t                                 size;
};

struct ggml_ext_replay_cache {
    std::mutex                                                          mutex;
    std::unordered_map<ggml_backend_t, std::vector<ggml_ext_replay>> entries; // per back-end, oldest first
};

// Never destroyed: back-ends freed by other objects' destructors at exit may
// still ask it for their recordings.
ggml_ext_replay_cache & replay_cache() {
    static ggml_ext_replay_cache * instance = new ggml_ext_replay_cache();
    return *instance;
}

// Destroys the state before the workspace it was recorded with, so the state does not outlive
// memory it may refer to. Callers first detach the entries from the cache and drop its lock, so
// executor callbacks do not run under the mutex. A null workspace is accepted by
// ggml_backend_buffer_free.
void release(std::vector<ggml_ext_replay> & entries) {
    for (ggml_ext_replay & entry : entries) {
        if (entry.state != nullptr) {
            entry.executor->destroy(entry.state);
        }
        ggml_backend_buffer_free(entry.workspace);
    }
    entries.clear();
}

// True for a plan without steps, which therefore qualifies for the replayable executor.
bool all_steps_have(const struct ggml_ext_plan * plan, uint32_t flag) {
    for (const ggml_ext_step & step : plan->steps) {
        if ((step.kernel->flags & flag) == 0) {
            return false;
        }
    }
    return true;
}

const struct ggml_ext_graph_executor * lookup(ggml_backend_reg_t reg, const char * name, ggml_backend_t backend) {
    auto get = reinterpret_cast<ggml_ext_graph_executor_get_t>(ggml_backend_reg_get_proc_address(reg, name));
    return get != nullptr ? get(backend) : nullptr;
}

// Writes a graph as bytes that can be compared. Tensors are named by number instead of address, so
// a graph rebuilt from new tensor structs can match, while data, buffer and extra pointers are
// written as they are and must be identical.
class signature_writer {
public:
    explicit signature_writer(std::vector<uint8_t> & out) : out_(out) { out_.clear(); }

    template <typename T> void put(const T & value) { bytes(&value, sizeof(value)); }
    void bytes(const void * data, size_t size) {
        const auto * p = static_cast<const uint8_t *>(data);
        out_.insert(out_.end(), p, p + size);
    }
    // Number of the tensor in the order first met; -1 for none.
    int64_t number(const struct ggml_tensor * tensor) {
        if (tensor == nullptr) {
            return -1;
        }
        auto it = numbers_.find(tensor);
        if (it != numbers_.end()) {
            return it->second;
        }
        const auto n = static_cast<int64_t>(tensors_.size());
        numbers_.emplace(tensor, n);
        tensors_.push_back(tensor);
        return n;
    }
    // The index loop is deliberate: describe numbers sources and view origins, which appends to
    // tensors_ and could invalidate iterators. Nodes A and B get 0 and 1; a source X of A becomes
    // 2 and is described in a later round. It ends because a tensor is appended only once.
    void describe_all() {
        for (size_t k = 0; k < tensors_.size(); ++k) {
            describe(tensors_[k]);
        }
    }

private:
    void describe(const struct ggml_tensor * t) {
        put<int32_t>(t->type);
        bytes(t->ne, sizeof(t->ne));
        bytes(t->nb, sizeof(t->nb));
        put<int32_t>(t->op);
        const ggml_ext_op_t handle = ggml_ext_op_get(t);
        // For a registered operation only the handle and the attr_size bytes in use are written.
        // The unused rest of the block stays out, so leftover bytes there cannot spoil a match.
        if (handle != nullptr) {
            put(handle);
            bytes(ggml_ext_op_attributes(t), handle->desc.attr_size);
        } else {
            bytes(t->op_params, sizeof(t->op_params));
        }
        put<int32_t>(t->flags);
        bytes(t->name, sizeof(t->name));
        put(t->data);
        put(t->buffer);
        put(t->extra);
        put<uint64_t>(t->view_offs);
        put(number(t->view_src));
        // Empty slots are written as -1, so the position of a source counts as well as its
        // identity.
        for (const struct ggml_tensor * src : t->src) {
            put(number(src));
        }
    }

    std::vector<uint8_t> &                                     out_;
    std::unordered_map<const struct ggml_tensor *, int64_t> numbers_;
    std::vector<const struct ggml_tensor *>                   tensors_;
};

} // namespace

// Prefers the replayable executor, which requires executor-safe kernels throughout, and falls back
// to the batch one if a kernel is not safe or the back-end offers no such executor. Without
// either, the plan's executor fields stay untouched.
void ggml_ext_plan_find_executor(struct ggml_ext_plan * plan) {
    ggml_backend_t     backend = plan->backend;
    ggml_backend_reg_t reg     = backend->device != nullptr ? ggml_backend_dev_backend_reg(backend->device) : nullptr;
    if (reg == nullptr) {
        return;
    }
    const struct ggml_ext_graph_executor * executor = nullptr;
    bool                                   batch    = false;
    if (all_steps_have(plan, GGML_EXT_KERNEL_EXECUTOR_SAFE)) {
        executor = lookup(reg, GGML_EXT_GRAPH_EXECUTOR_PROC, backend);
    }
    if (executor == nullptr) {
        executor = lookup(reg, GGML_EXT_GRAPH_BATCH_PROC, backend);
        batch    = true;
    }
    if (executor == nullptr) {
        return;
    }
    plan->executor       = executor;
    plan->executor_state = executor->create(backend);
    plan->replayable     = !batch && all_steps_have(plan, GGML_EXT_KERNEL_REPLAYABLE);
}

// Must run before adoption and keeping, which both use the signature. The steps are signed too, so
// the same graph planned with other kernels, fused runs or workspace sizes does not match.
void ggml_ext_plan_sign(struct ggml_ext_plan * plan, struct ggml_cgraph * graph) {
    signature_writer w(plan->signature);
    w.put<int32_t>(graph->n_nodes);
    for (int i = 0; i < graph->n_nodes; ++i) {
        w.put(w.number(graph->nodes[i]));
    }
    w.describe_all();
    w.put<uint64_t>(plan->steps.size());
    for (const ggml_ext_step & step : plan->steps) {
        w.put<int32_t>(step.first);
        w.put<uint64_t>(step.nodes.size());
        w.put(step.kernel);
        w.put<uint64_t>(step.workspace_size);
    }
}

// Takes a matching recording out of the cache, so no two plans can hold the same one. Executor and
// signature must be set beforehand. The plan's workspace pointer is overwritten without being
// freed, so this has to come before the plan gets a workspace of its own.
void ggml_ext_plan_adopt_recording(struct ggml_ext_plan * plan) {
    ggml_ext_replay taken{};
    bool            found = false;
    {
        ggml_ext_replay_cache &     cache = replay_cache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto                        it = cache.entries.find(plan->backend);
        if (it == cache.entries.end()) {
            return;
        }
        auto & list = it->second;
        for (auto e = list.begin(); e != list.end(); ++e) {
            if (e->executor == plan->executor && e->signature == plan->signature) {
                taken = std::move(*e);
                list.erase(e);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        return;
    }
    if (taken.state == nullptr) {
        ggml_backend_buffer_free(taken.workspace);
        return;
    }
    // The fresh state made by ggml_ext_plan_find_executor is replaced by the recorded one and has
    // to be destroyed here, or it would leak.
    if (plan->executor_state != nullptr) {
        plan->executor->destroy(plan->executor_state);
    }
    plan->executor_state = taken.state;
    plan->workspace      = taken.workspace;
}

// Hands the plan's executor state and workspace to the cache. On an early return both remain with
// the plan, whose owner still has to free them.
void ggml_ext_plan_keep_recording(struct ggml_ext_plan * plan) {
    if (!plan->replayable || !plan->recorded || plan->executor_state == nullptr) {
        return;
    }
    const size_t size = plan->workspace != nullptr ? ggml_backend_buffer_get_size(plan->workspace) : 0;
    // A workspace above the byte limit could not fit even in an empty list, so it is turned away
    // before anything is evicted for it.
    if (size > GGML_EXT_REPLAY_MAX_BYTES) {
        return;
    }
    std::vector<ggml_ext_replay> evicted;
    {
        ggml_ext_replay_cache &     cache = replay_cache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto &                      list  = cache.entries[plan->backend];
        size_t                      total = size;
        for (const ggml_ext_replay & entry : list) {
            total += entry.size; // each at most the limit: no overflow for the list lengths kept
        }
        // Evicts the oldest entries until the new one fits. With 16 entries kept, one goes and the
        // list is back at 16 after the push. With two of 100 MiB and a new one of 100, the total
        // of 300 exceeds 256, so the oldest goes and 200 remain.
        while (!list.empty() && (list.size() > GGML_EXT_REPLAY_MAX_ENTRIES - 1 || total > GGML_EXT_REPLAY_MAX_BYTES)) {
            total -= list.front().size;
            evicted.push_back(std::move(list.front()));
            list.erase(list.begin());
        }
        list.push_back({plan->signature, plan->executor, plan->executor_state, plan->workspace, size});
    }
    release(evicted);
    // The cache owns both now; clearing them keeps the plan from freeing them a second time.
    plan->executor_state = nullptr;
    plan->workspace      = nullptr;
}

void ggml_ext_backend_free(ggml_backend_t backend) {
    if (backend == nullptr) {
        return;
    }
    // The list is removed from the map under the lock, so a later back-end allocated at the same
    // address cannot find these recordings.
    std::vector<ggml_ext_replay> entries;
    {
        ggml_ext_replay_cache &     cache = replay_cache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto                        it = cache.entries.find(backend);
        if (it != cache.entries.end()) {
            entries = std::move(it->second);
            cache.entries.erase(it);
        }
    }
    if (entries.empty()) {
        return;
    }
    // Waits for submitted work, which may still be using the workspaces, before they are freed.
    // The back-end must therefore still be alive here.
    ggml_backend_synchronize(backend);
    release(entries);
}

// Counts recordings, not bytes. It uses find instead of the subscript operator, so asking about an
// unknown back-end adds no empty list.
size_t ggml_ext_replay_cache_size(ggml_backend_t backend) {
    ggml_ext_replay_cache &     cache = replay_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto                        it = cache.entries.find(backend);
    return it != cache.entries.end() ? it->second.size() : 0;
}
