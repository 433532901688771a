/*
 * Works out how much compute memory a ggml graph needs, then allocates real buffers for it through
 * a back-end scheduler that is reused from graph to graph. The usual path is measure, prepare,
 * allocate, computing by the caller, then segment_end. Measuring uses its own temporary scheduler,
 * while allocate fills scheduler_ and sets active_, which blocks release until segment_end clears
 * it. The peaks recorded by allocate let prepare decide whether the kept scheduler is still large
 * enough, and two remembered signatures spare repeated measuring.
 */
#include "core/execution/compute_workspace.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "ggml-graph.h"

namespace vx {

namespace {

using TensorCopies = std::unordered_map<ggml_tensor*, ggml_tensor*>;

// Lookup callback for ggml_graph_cpy_mapped, where user is the TensorCopies map. A tensor without
// a copy yields null instead of adding an entry.
ggml_tensor* map_tensor(ggml_tensor* tensor, void* user) {
    const auto* copies = static_cast<const TensorCopies*>(user);
    auto it            = copies->find(tensor);
    return it == copies->end() ? nullptr : it->second;
}

// Appends raw bytes of values to a graph signature.
class SignatureWriter {
public:
    explicit SignatureWriter(std::vector<uint8_t>& out) : out_(out) {}

    void bytes(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    void u32(uint32_t value) { bytes(&value, sizeof(value)); }
    void u64(uint64_t value) { bytes(&value, sizeof(value)); }
    void ptr(const void* p) { u64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p))); }

private:
    std::vector<uint8_t>& out_;
};

// Appends what measuring reads from one tensor. Addresses are included, so an identical graph
// rebuilt at other addresses counts as a different one.
void append_tensor_signature(SignatureWriter& w, ggml_cgraph* graph, ggml_tensor* t, ggml_backend_t weight_backend) {
    w.ptr(t);
    w.u32(static_cast<uint32_t>(t->type));
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        w.u64(static_cast<uint64_t>(t->ne[d]));
    }
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        w.u64(static_cast<uint64_t>(t->nb[d]));
    }
    w.u32(static_cast<uint32_t>(t->op));
    w.bytes(t->op_params, sizeof(t->op_params));
    w.u32(static_cast<uint32_t>(t->flags));
    for (int s = 0; s < GGML_MAX_SRC; ++s) {
        w.ptr(t->src[s]);
    }
    w.ptr(t->view_src);
    w.u64(static_cast<uint64_t>(t->view_offs));
    w.bytes(t->name, sizeof(t->name));
    w.ptr(weight_backend);
    // For a weight being placed, measure swaps in a placeholder buffer and clears extra, so extra
    // and the buffer's usage and type cannot change the result. The buffer and data addresses
    // still count: one selects the placeholder, the other is copied.
    if (weight_backend != nullptr && t->view_src == nullptr) {
        w.ptr(t->buffer);
        w.ptr(t->data);
    } else {
        w.ptr(t->buffer);
        w.ptr(t->data);
        w.ptr(t->extra);
        if (t->buffer != nullptr) {
            w.u32(static_cast<uint32_t>(ggml_backend_buffer_get_usage(t->buffer)));
            w.ptr(ggml_backend_buffer_get_type(t->buffer));
        }
    }
    w.u32(static_cast<uint32_t>(ggml_graph_use_count(graph, t)));
}

// The private copy of a measured graph: its context and the placeholder
// buffers, freed together whatever way measuring ends.
struct MeasureScratch {
    ggml_context* ctx = nullptr;
    std::map<std::pair<ggml_backend_t, const void*>, ggml_backend_buffer_t> placeholders;
    ggml_backend_sched_t sched = nullptr;

    // The scheduler goes first because it refers to the copied tensors and their buffers. It may
    // still be null here, which ggml_backend_sched_free accepts.
    ~MeasureScratch() {
        ggml_backend_sched_free(sched);
        for (auto& entry : placeholders) {
            ggml_backend_buffer_free(entry.second);
        }
        if (ctx != nullptr) {
            ggml_free(ctx);
        }
    }
};

} // namespace

ComputeWorkspace::ComputeWorkspace(ggml_backend_t backend) : backend_(backend) {}

// segment_end clears active_ even when synchronising fails, so the release after it is not
// refused. The CPU back-end is freed last because the scheduler uses it. The primary and extra
// back-ends are borrowed and stay alive.
ComputeWorkspace::~ComputeWorkspace() {
    try {
        segment_end();
        release();
    } catch (...) {
    }
    if (cpu_backend_ != nullptr) {
        ggml_backend_free(cpu_backend_);
        cpu_backend_ = nullptr;
    }
}

ggml_backend_sched_t ComputeWorkspace::make_scheduler(uint64_t graph_size) {
    std::vector<ggml_backend_t> backends;
    backends.push_back(backend_);
    backends.insert(backends.end(), extra_backends_.begin(), extra_backends_.end());
    // The scheduler needs a CPU back-end last: a CPU primary with devices
    // after it gets the workspace's own CPU back-end too.
    const bool with_cpu = !vx_backend_is_cpu(backend_) || !vx_backend_is_cpu(backends.back());
    if (with_cpu) {
        if (cpu_backend_ == nullptr) {
            cpu_backend_ = vx_backend_cpu_init();
            if (cpu_backend_ == nullptr) {
                return nullptr;
            }
        }
        backends.push_back(cpu_backend_);
    }

    std::vector<ggml_backend_buffer_type_t> bufts;
    bufts.reserve(backends.size());
    for (ggml_backend_t b : backends) {
        ggml_backend_buffer_type_t buft = nullptr;
        // The workspace's CPU back-end prefers the primary device's host buffer type, which suits
        // transfers to that device. Without a device or such a type it uses its default.
        if (with_cpu && b == cpu_backend_) {
            ggml_backend_dev_t device = ggml_backend_get_device(backend_);
            buft                      = device != nullptr ? ggml_backend_dev_host_buffer_type(device) : nullptr;
        }
        bufts.push_back(buft != nullptr ? buft : ggml_backend_get_default_buffer_type(b));
    }
    return ggml_backend_sched_new(backends.data(), bufts.data(), static_cast<int>(backends.size()),
                                  static_cast<size_t>(graph_size), false, false);
}

ComputeWorkspace::Measurement ComputeWorkspace::measure(ggml_cgraph* graph, const WeightBackendFn& weight_backend,
                                                        const BeforeAllocationFn& before_allocation,
                                                        bool cacheable) {
    Measurement measurement;
    if (graph == nullptr) {
        return measurement;
    }

    // Every tensor the graph reaches: nodes, leaves, then view sources and sources.
    std::vector<ggml_tensor*> tensors;
    std::unordered_set<ggml_tensor*> seen;
    auto collect = [&](ggml_tensor* t) {
        if (t != nullptr && seen.insert(t).second) {
            tensors.push_back(t);
        }
    };
    const int n_nodes = ggml_graph_n_nodes(graph);
    const int n_leafs = ggml_graph_n_leafs(graph);
    for (int i = 0; i < n_nodes; ++i) {
        collect(ggml_graph_node(graph, i));
    }
    for (int i = 0; i < n_leafs; ++i) {
        collect(ggml_graph_leaf(graph, i));
    }
    // Walks by index because collect appends to tensors during the loop, which would invalidate
    // iterators. Newly found tensors are visited in turn, so the walk ends once no unseen source
    // is left.
    for (size_t k = 0; k < tensors.size(); ++k) {
        ggml_tensor* t = tensors[k];
        collect(t->view_src);
        for (ggml_tensor* s : t->src) {
            collect(s);
        }
    }
    const size_t n = tensors.size();

    std::unordered_map<const ggml_tensor*, ggml_backend_t> weight_backends;
    weight_backends.reserve(n);
    // Asks the callback once per tensor and keeps the answer for the signature, the placeholders
    // and the views. An empty callback means no tensor is a weight being placed.
    for (ggml_tensor* t : tensors) {
        weight_backends[t] = weight_backend ? weight_backend(t) : nullptr;
    }

    // A cacheable key holds at least the two counts, 8 bytes, so it can never equal the empty key
    // left by release.
    std::vector<uint8_t> key;
    if (cacheable) {
        SignatureWriter w(key);
        w.u32(static_cast<uint32_t>(n_nodes));
        w.u32(static_cast<uint32_t>(n_leafs));
        for (ggml_tensor* t : tensors) {
            append_tensor_signature(w, graph, t, weight_backends[t]);
        }
        // A hit returns before before_allocation would run, so callers must not rely on that
        // callback being called for every measurement.
        if (key == recent_key_) {
            return recent_measurement_;
        }
        if (key == previous_key_) {
            std::swap(recent_key_, previous_key_);
            std::swap(recent_measurement_, previous_measurement_);
            return recent_measurement_;
        }
    }

    MeasureScratch scratch;
    const size_t copy_graph_size = n + 8;
    // The context has room for n tensor headers and one graph. The final true is no_alloc, so no
    // tensor data is reserved.
    ggml_init_params params      = {ggml_tensor_overhead() * n + ggml_graph_overhead_custom(copy_graph_size, false),
                                    nullptr, true};
    scratch.ctx = ggml_init(params);
    if (scratch.ctx == nullptr) {
        return measurement;
    }

    TensorCopies copies;
    copies.reserve(n);
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> pairs;
    pairs.reserve(n);
    for (ggml_tensor* t : tensors) {
        // The struct assignment also carries over buffer, data and extra, so a tensor that is
        // already allocated looks allocated in the copy too. Its links still point at the
        // originals until the next loop redirects them.
        ggml_tensor* copy = ggml_dup_tensor(scratch.ctx, t);
        *copy             = *t;
        copies.emplace(t, copy);
        pairs.emplace_back(t, copy);
    }

    for (auto& [source, copy] : pairs) {
        copy->view_src = source->view_src != nullptr ? copies.at(source->view_src) : nullptr;
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            if (source->src[s] != nullptr) {
                auto it = copies.find(source->src[s]);
                if (it != copies.end()) {
                    copy->src[s] = it->second;
                }
            }
        }
        // Only root weights get a placeholder here. Views are handled in a later loop, once their
        // roots have a buffer.
        ggml_backend_t b = weight_backends[source];
        if (b == nullptr || source->view_src != nullptr) {
            continue;
        }
        // One zero-byte buffer per (back-end, source buffer): the scheduler
        // sees the weight on its device, nothing is allocated or written.
        const void* owner = source->buffer != nullptr ? static_cast<const void*>(source->buffer) : source;
        ggml_backend_buffer_t& buffer = scratch.placeholders[{b, owner}];
        if (buffer == nullptr) {
            buffer = ggml_backend_alloc_buffer(b, 0);
            GGML_ASSERT(buffer != nullptr);
            ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        copy->buffer = buffer;
        // The data pointer must not be null, or the allocator would count the weight as compute
        // memory to reserve. The back-end's alignment serves as a non-null, aligned address that
        // is never read.
        copy->data   = source->data != nullptr ? source->data
                                               : reinterpret_cast<void*>(ggml_backend_get_alignment(b));
        copy->extra  = nullptr;
    }
    // A view takes the placeholder of its root, however long the chain: for C viewing B viewing
    // weight A, C gets A's buffer. This needs its own loop because a view can come before its root
    // in pairs.
    for (auto& [source, copy] : pairs) {
        if (source->view_src == nullptr || source->buffer == nullptr) {
            continue;
        }
        ggml_tensor* root = source;
        while (root->view_src != nullptr) {
            root = root->view_src;
        }
        if (weight_backends[root] != nullptr) {
            copy->buffer = copies.at(root)->buffer;
        }
    }

    ggml_cgraph* copy_graph = ggml_new_graph_custom(scratch.ctx, copy_graph_size, false);
    GGML_ASSERT(ggml_graph_cpy_mapped(graph, copy_graph, map_tensor, &copies));

    // Freed with the scratch, also when a back-end throws while reserving.
    scratch.sched              = make_scheduler(copy_graph_size);
    ggml_backend_sched_t sched = scratch.sched;
    if (sched != nullptr) {
        // The callback receives the copied graph, so it must find the nodes to pin through that
        // argument and not through pointers to the original tensors.
        if (before_allocation) {
            before_allocation(sched, copy_graph);
        }
        // One slot each for the primary, the extras and a possible CPU back-end of the workspace.
        // The CPU slot is needed by the call but is not reported.
        std::vector<size_t> sizes(extra_backends_.size() + 2, 0);
        ggml_backend_sched_reserve_size(sched, copy_graph, sizes.data());
        measurement.buffers.push_back({backend_, static_cast<uint64_t>(sizes[0])});
        for (size_t j = 0; j < extra_backends_.size(); ++j) {
            measurement.buffers.push_back({extra_backends_[j], static_cast<uint64_t>(sizes[j + 1])});
        }
    }

    // Failed measurements are not remembered. After graphs A and B, measuring C keeps C as recent
    // and B as previous and forgets A; the old recent entry must be moved before it is
    // overwritten.
    if (cacheable && !measurement.buffers.empty()) {
        previous_key_         = std::move(recent_key_);
        previous_measurement_ = std::move(recent_measurement_);
        recent_key_           = std::move(key);
        recent_measurement_   = measurement;
    }
    return measurement;
}

// With a recorded peak of 300 bytes, a need of 400 drops the scheduler so that allocate builds a
// new one, while a need of 200 keeps it. Without peaks there is nothing to compare. Must not be
// called while a graph is allocated.
bool ComputeWorkspace::prepare(const Measurement& measurement) {
    GGML_ASSERT(!active_);
    if (measurement.buffers.empty()) {
        return false;
    }
    if (peak_scheduler_bytes_.empty()) {
        return true;
    }
    GGML_ASSERT(peak_scheduler_bytes_.empty() || peak_scheduler_bytes_.size() == measurement.buffers.size());
    for (size_t i = 0; i < measurement.buffers.size(); ++i) {
        if (peak_scheduler_bytes_[i] < measurement.buffers[i].bytes) {
            drop_scheduler();
            break;
        }
    }
    return true;
}

bool ComputeWorkspace::allocate(ggml_cgraph* graph, const Measurement& measurement,
                                const BeforeAllocationFn& before_allocation) {
    GGML_ASSERT(!active_);
    if (graph == nullptr) {
        return false;
    }
    // 100 nodes and 20 leaves need 128 slots. A later graph needing 118 reuses that scheduler,
    // while one needing 140 replaces it.
    const uint64_t needed =
        static_cast<uint64_t>(ggml_graph_n_nodes(graph)) + static_cast<uint64_t>(ggml_graph_n_leafs(graph)) + 8;
    if (scheduler_ == nullptr || scheduler_graph_size_ < needed) {
        drop_scheduler();
        scheduler_ = make_scheduler(needed);
        if (scheduler_ == nullptr) {
            return false;
        }
        scheduler_graph_size_ = needed;
    }

    // The reset must come before the callback, since it discards the previous graph's allocation
    // and node pins and would erase new pins as well.
    ggml_backend_sched_reset(scheduler_);
    if (before_allocation) {
        before_allocation(scheduler_, graph);
    }
    if (!ggml_backend_sched_alloc_graph(scheduler_, graph)) {
        release();
        return false;
    }

    // Peaks follow the order of measurement.buffers, which is how prepare compares them. They only
    // grow until the scheduler is dropped.
    peak_scheduler_bytes_.resize(measurement.buffers.size(), 0);
    for (size_t i = 0; i < measurement.buffers.size(); ++i) {
        peak_scheduler_bytes_[i] = std::max(peak_scheduler_bytes_[i], bytes(measurement.buffers[i].backend));
    }
    active_ = true;
    return true;
}

bool ComputeWorkspace::release() {
    if (active_) {
        return false;
    }
    drop_scheduler();
    recent_key_.clear();
    recent_measurement_ = {};
    previous_key_.clear();
    previous_measurement_ = {};
    return true;
}

bool ComputeWorkspace::release_scheduler() {
    if (active_) {
        return false;
    }
    drop_scheduler();
    return true;
}

// If the scheduler holds 500 bytes on a back-end and the measurement needs 300, it is dropped.
// False can mean nothing to compare, no excess, or a graph still allocated.
bool ComputeWorkspace::release_excess(const Measurement& measurement) {
    if (measurement.buffers.empty() || scheduler_ == nullptr) {
        return false;
    }
    for (const BackendBufferSize& entry : measurement.buffers) {
        if (bytes(entry.backend) > entry.bytes) {
            if (active_) {
                return false;
            }
            drop_scheduler();
            return true;
        }
    }
    return false;
}

bool ComputeWorkspace::segment_end() {
    if (!active_) {
        return true;
    }
    // Cleared before synchronising, so that an exception still leaves the workspace inactive and
    // releasable.
    active_ = false;
    try {
        synchronize();
    } catch (const std::exception& e) {
        LOG_ERROR("%s workspace synchronization failed during segment cleanup: %s", ggml_backend_name(backend_),
                  e.what());
        return false;
    } catch (...) {
        LOG_ERROR("%s workspace synchronization failed during segment cleanup: unknown exception",
                  ggml_backend_name(backend_));
        return false;
    }
    return true;
}

// Membership is tested first because ggml asserts when asked about a back-end the scheduler does
// not hold.
uint64_t ComputeWorkspace::bytes(ggml_backend_t backend) const {
    if (scheduler_ == nullptr || !scheduler_holds(backend)) {
        return 0;
    }
    return static_cast<uint64_t>(ggml_backend_sched_get_buffer_size(scheduler_, backend));
}

void ComputeWorkspace::synchronize() {
    if (scheduler_ != nullptr) {
        ggml_backend_sched_synchronize(scheduler_);
    } else {
        ggml_backend_synchronize(backend_);
    }
}

// The comparison includes the order, since measurements and peaks are stored by position. A
// changed list must therefore discard both, and may not arrive while a graph is allocated.
void ComputeWorkspace::set_extra_backends(const std::vector<ggml_backend_t>& backends) {
    if (backends == extra_backends_) {
        return;
    }
    GGML_ASSERT(!active_);
    release();
    extra_backends_ = backends;
}

// The peaks describe this scheduler's buffers, so they go with it. The CPU back-end stays for the
// next scheduler.
void ComputeWorkspace::drop_scheduler() {
    if (scheduler_ != nullptr) {
        ggml_backend_sched_free(scheduler_);
        scheduler_ = nullptr;
    }
    scheduler_graph_size_ = 0;
    peak_scheduler_bytes_.clear();
}

// The scheduler must exist; bytes checks that before calling.
bool ComputeWorkspace::scheduler_holds(ggml_backend_t backend) const {
    if (backend == nullptr) {
        return false;
    }
    const int n = ggml_backend_sched_get_n_backends(scheduler_);
    for (int i = 0; i < n; ++i) {
        if (ggml_backend_sched_get_backend(scheduler_, i) == backend) {
            return true;
        }
    }
    return false;
}

} // namespace vx
