/*
 * Manages the sessions of one engine and makes room on the devices for their graphs. A session
 * goes through create_session(), start(), its runs and end(), and may then be started again;
 * release_session() ends and destroys it. sync_residency() tells the residency manager how much a
 * session holds, and ensure_capacity() relies on the manager's answers being current. It gives up
 * memory in stages, other sessions' workspaces before weights, and asks again after a gain. New
 * devices or limits throw away the layer-split placement.
 */
#include "core/execution/execution_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <unordered_map>

#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"

namespace vx {

namespace {

// Doubles as a marker: megabytes_or() prints words for it, and ensure_capacity() gives it as rank
// to a block outside the listed segments.
constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();

uint64_t add_saturating(uint64_t a, uint64_t b) {
    // Subtracting keeps the test itself from wrapping: with b = 1, only a = kLargest exceeds
    // kLargest - 1, and the sum stays at kLargest.
    return a > kLargest - b ? kLargest : a + b;
}

std::string megabytes_or(uint64_t bytes, const char* largest_text) {
    if (bytes == kLargest) {
        return largest_text;
    }
    char text[64];
    snprintf(text, sizeof(text), "%.2f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace

// ---- session -----------------------------------------------------------------------------

ExecutionSession::ExecutionSession(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager)
    : backend_(backend),
      residency_manager_(manager),
      runner_cache_(backend),
      graph_cut_cache_(backend),
      workspace_(backend) {
    GGML_ASSERT(backend_ != nullptr);
}

uint64_t ExecutionSession::resident_bytes(ggml_backend_t backend) const {
    uint64_t bytes = workspace_.bytes(backend);
    // Both caches count for the primary back-end alone, so sync_residency(), which asks for each
    // back-end in turn, does not report them twice.
    if (backend == backend_) {
        ggml_backend_dev_t device = ggml_backend_get_device(backend_);
        bytes                     = add_saturating(bytes, runner_cache_.resident_bytes(device));
        bytes                     = add_saturating(bytes, graph_cut_cache_.resident_bytes(device));
    }
    return bytes;
}

void ExecutionSession::set_layer_split_enabled(bool enabled) {
    layer_split_enabled_ = enabled;
    if (!enabled) {
        layer_split_placement_.clear();
        node_backends_.clear();
        layer_split_warned_ = false;
    }
}

void ExecutionSession::set_backend_limits(const std::vector<uint64_t>& limits) {
    backend_limits_ = limits;
    layer_split_placement_.clear();
    node_backends_.clear();
    layer_split_warned_ = false;
}

void ExecutionSession::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    std::vector<ggml_backend_t> kept;
    for (ggml_backend_t b : backends) {
        // The primary back-end, nulls and repeats are dropped: with primary A, the list {A, null,
        // B, B} leaves {B}. start(), end() and sync_residency() handle the primary separately and
        // then loop over this list, so each device is visited once.
        if (b != nullptr && b != backend_ && std::find(kept.begin(), kept.end(), b) == kept.end()) {
            kept.push_back(b);
        }
    }
    runtime_backends_ = std::move(kept);
    workspace_.set_extra_backends(runtime_backends_);
    layer_split_placement_.clear();
    node_backends_.clear();
    layer_split_warned_ = false;
}

// ---- engine ------------------------------------------------------------------------------

ExecutionEngine::ExecutionEngine(DeviceResidencyManager* manager) : manager_(manager) {}

ExecutionEngine::~ExecutionEngine() {
    for (auto& entry : sessions_) {
        // An exception leaving a destructor would end the program, and one failing session must
        // not keep the rest from being ended.
        try {
            end(*entry.second);
        } catch (...) {
        }
    }
    sessions_.clear();
}

ExecutionSession& ExecutionEngine::create_session(ggml_backend_t backend,
                                                  const std::shared_ptr<DeviceResidencyManager>& manager) {
    GGML_ASSERT(manager.get() == manager_);
    auto session             = std::make_unique<ExecutionSession>(backend, manager);
    ExecutionSession& result = *session;
    // The map owns the session through a pointer, so the returned reference and the address used
    // as key stay valid as other sessions come and go.
    sessions_.emplace(result.owner_id(), std::move(session));
    return result;
}

void ExecutionEngine::release_session(ExecutionSession& session) {
    // Ending comes first because it needs the live session; after the erase the caller's reference
    // dangles.
    end(session);
    sessions_.erase(session.owner_id());
}

bool ExecutionEngine::start(ExecutionSession& session) {
    if (session.started_) {
        return true;
    }
    vx_backend_set_buffer_cache_enabled(session.backend_, true);
    for (ggml_backend_t b : session.runtime_backends_) {
        vx_backend_set_buffer_cache_enabled(b, true);
    }
    session.workspace_.set_extra_backends(session.runtime_backends_);
    if (auto manager = session.residency_manager_.lock()) {
        manager->register_runtime_owner(session.owner_id());
    }
    session.started_ = true;
    return true;
}

void ExecutionEngine::end(ExecutionSession& session) {
    GGML_ASSERT(!session.executing_);
    // A second call does nothing, so release_session() may follow an explicit end().
    if (!session.started_) {
        return;
    }
    session.workspace_.release();
    session.runner_cache_.clear();
    session.graph_cut_cache_.prune({});
    session.peak_compute_bytes_.clear();
    session.segment_count_ = 0;

    // The session holds the manager weakly, since the manager may own this engine. Once the
    // manager is gone, its bookkeeping is skipped and only the session's own state is cleared.
    if (auto manager = session.residency_manager_.lock()) {
        const uint64_t owner = session.owner_id();
        manager->clear_prefetched_params(owner);
        std::vector<ggml_tensor*> assigned(session.assigned_params_.begin(), session.assigned_params_.end());
        manager->evict_compute_backend_params(assigned);
        manager->remove_runtime_owner(owner);
    }

    session.assigned_params_.clear();
    vx_backend_clear_buffer_cache(session.backend_);
    for (ggml_backend_t b : session.runtime_backends_) {
        vx_backend_clear_buffer_cache(b);
    }
    session.started_ = false;
}

void ExecutionEngine::sync_residency(ExecutionSession& session) {
    auto manager = session.residency_manager_.lock();
    if (!manager) {
        return;
    }
    const uint64_t owner = session.owner_id();
    // Full totals are sent, not differences, so repeating the call without a change reports the
    // same numbers.
    manager->update_runtime_residency(owner, session.backend_, session.resident_bytes(session.backend_));
    for (ggml_backend_t b : session.runtime_backends_) {
        manager->update_runtime_residency(owner, b, session.resident_bytes(b));
    }
}

void ExecutionEngine::clear_cache(ExecutionSession& session) {
    session.runner_cache_.clear();
    sync_residency(session);
}

void ExecutionEngine::discard_graph(ExecutionSession& session) {
    GGML_ASSERT(!session.executing_);
    session.runner_cache_.graph_end(false);
    session.graph_cut_cache_.prune({});
    session.workspace_.release();
    sync_residency(session);
}

// Returns true as soon as the request fits. What was released or evicted on the way is not
// restored when the answer is false.
bool ExecutionEngine::ensure_capacity(DeviceResidencyManager& manager, const DeviceMemoryRequest& request,
                                      const std::vector<ggml_tensor*>& tensors,
                                      const std::vector<std::vector<ggml_tensor*>>& segments,
                                      const std::vector<ggml_tensor*>& protected_tensors) {
    GGML_ASSERT(&manager == manager_);

    // The last capacity record taken.
    ComputeBackendCapacity record;
    auto fits = [&] {
        // Each call refreshes `record`, which the tests of validity, estimate and budget below
        // read; they always see the latest inspection.
        record = manager.inspect_compute_backend_capacity(request, tensors, false);
        return record.fits();
    };

    // First look.
    const bool fits_at_first = fits();
    if (!record.valid) {
        return false;
    }
    // A fit based on an estimate is not taken at first sight: the stages below run, and a later
    // fits() is accepted even if still estimated.
    if (fits_at_first && !record.estimated) {
        return true;
    }

    // Compute buffers of the other sessions go before any weight.
    for (auto& entry : sessions_) {
        ExecutionSession& other = *entry.second;
        if (&other == request.owner) {
            continue;
        }
        if (other.workspace_.release()) {
            // The manager must learn of the released workspace before it is asked again.
            sync_residency(other);
            if (fits()) {
                return true;
            }
        }
    }

    // Evictable weight blocks, ordered by the segment that uses them.
    std::vector<ggml_tensor*> protect = protected_tensors;
    // The weights the request itself needs are protected too; otherwise making room could evict
    // them.
    protect.insert(protect.end(), tensors.begin(), tensors.end());
    std::vector<WeightResidencyBlock> blocks = manager.evictable_compute_backend_blocks(request.backend, protect);

    auto key_of = [&](ggml_tensor* t) -> const ggml_tensor* {
        ggml_tensor* canonical = manager.resolve_param_tensor(t);
        return canonical != nullptr ? canonical : t;
    };
    std::unordered_map<const ggml_tensor*, uint64_t> segment_rank;
    for (size_t i = 0; i < segments.size(); ++i) {
        for (ggml_tensor* t : segments[i]) {
            // emplace keeps the first entry, so a weight used by segments 0 and 2 has rank 0.
            segment_rank.emplace(key_of(t), static_cast<uint64_t>(i));
        }
    }

    struct Candidate {
        const WeightResidencyBlock* block;
        uint64_t rank;
    };
    std::vector<Candidate> order;
    order.reserve(blocks.size());
    for (const WeightResidencyBlock& block : blocks) {
        uint64_t rank = 0;
        for (ggml_tensor* t : block.tensors) {
            auto it = segment_rank.find(key_of(t));
            if (it == segment_rank.end()) {
                // One tensor outside all segments puts the whole block at kLargest. Otherwise the
                // block takes its highest rank: tensors ranked 0 and 2 give 2.
                rank = kLargest;
                break;
            }
            rank = std::max(rank, it->second);
        }
        order.push_back({&block, rank});
    }
    // Blocks that are not deferred go first, by ascending rank: ranks 2, 0 and kLargest are tried
    // as 0, 2, kLargest. Within kLargest, and among deferred blocks, the least recently used goes
    // first. Equal ranks keep the manager's order.
    std::stable_sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
        if (a.block->deferred != b.block->deferred) {
            return !a.block->deferred;
        }
        if (a.block->deferred) {
            return a.block->last_use < b.block->last_use;
        }
        if (a.rank != b.rank) {
            return a.rank < b.rank;
        }
        if (a.rank == kLargest) {
            return a.block->last_use < b.block->last_use;
        }
        return false;
    });

    for (const Candidate& candidate : order) {
        // Capacity is inspected again only after an eviction that succeeded.
        if (manager.evict_compute_backend_block(*candidate.block) && fits()) {
            return true;
        }
    }
    // Still needed when there was no block to evict, for example after an estimated fit at the
    // start.
    if (fits()) {
        return true;
    }

    // A Vulkan device frees memory with a delay: wait a little while the budget holds.
    if (vx_backend_is(request.backend, "Vulkan") && record.required_budget_bytes <= record.available_budget_bytes) {
        ggml_backend_synchronize(request.backend);
        vx_backend_clear_buffer_cache(request.backend);
        const auto begin = std::chrono::steady_clock::now();
        do {
            if (fits()) {
                return true;
            }
            if (record.required_budget_bytes > record.available_budget_bytes) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(100));
    }

    const ComputeBackendCapacity last = manager.inspect_compute_backend_capacity(request, tensors, true);
    LOG_WARN("execution engine cannot make enough memory available on %s: need %.2f MB device / %.2f MB budget, "
             "available %s device / %s budget",
             request.backend != nullptr ? ggml_backend_name(request.backend) : "(null)",
             static_cast<double>(last.required_device_bytes) / (1024.0 * 1024.0),
             static_cast<double>(last.required_budget_bytes) / (1024.0 * 1024.0),
             megabytes_or(last.available_device_bytes, "unknown").c_str(),
             megabytes_or(last.available_budget_bytes, "unlimited").c_str());
    return false;
}

// Null means that the device cannot wrap host memory, so the caller needs another way to load. The
// buffer does not own `ptr`, which must stay valid as long as the buffer is in use.
ggml_backend_buffer_t vx_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr, size_t size,
                                                          size_t max_tensor_size) {
    if (device == nullptr) {
        return nullptr;
    }
    // A device without the capability has no such entry point; calling it would crash.
    ggml_backend_dev_props props;
    ggml_backend_dev_get_props(device, &props);
    if (!props.caps.buffer_from_host_ptr) {
        return nullptr;
    }
    return ggml_backend_dev_buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

} // namespace vx
