// The weight-residency interface: how graph execution talks to the owner of
// the weights. It asks which weights a graph needs and where they live, has
// them made resident and pinned on a compute device before a segment runs and
// released afterwards, evicts them when device memory runs short, prefetches
// the next segment's weights and answers capacity questions. The manager also
// owns the execution engine shared by the runners that use it.
//
// Runtime owners are execution sessions, identified by an unsigned 64-bit id
// (the session's address). Byte counts are unsigned 64-bit; the largest value
// means "unknown" for available memory and "unlimited" for a budget, and a
// budget of 0 means none.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vx {
class ExecutionEngine;
class ExecutionSession;
} // namespace vx

// Device memory that a graph or segment asks for on one compute back-end.
struct DeviceMemoryRequest {
    // The compute back-end the memory is wanted on.
    ggml_backend_t backend = nullptr;
    // The requesting session; its own registered bytes are left out of the
    // bytes used by other owners, and its workspace is left alone when room is made.
    const vx::ExecutionSession* owner = nullptr;
    // Compute-buffer bytes still to be allocated on `backend` (beyond what the
    // session's workspace holds), plus the bytes the run adds to the session's
    // caches when `backend` is the primary back-end.
    uint64_t required_bytes = 0;
    // Bytes the session already holds on `backend`.
    uint64_t resident_bytes = 0;
    // Device-memory budget of this request on `backend`; 0 means none.
    uint64_t budget_bytes = 0;
};

// The answer to a capacity question.
struct ComputeBackendCapacity {
    // Weights still to be placed + required bytes + the manager's safety margin.
    uint64_t required_device_bytes = 0;
    // Weights still to be placed + required bytes + resident bytes.
    uint64_t required_budget_bytes  = 0;
    uint64_t available_device_bytes = std::numeric_limits<uint64_t>::max(); // largest: unknown
    uint64_t available_budget_bytes = std::numeric_limits<uint64_t>::max(); // largest: unlimited
    // The bytes already used against the budget exceed it.
    bool over_budget = false;
    // A back-end was given and the needed weights are known to the manager.
    bool valid = false;
    // The device's free-memory report was implausible; the available amount
    // comes from the manager's own bookkeeping.
    bool estimated = false;

    // Valid, not over budget, and both requirements within what is available.
    bool fits() const {
        return valid && !over_budget && required_device_bytes <= available_device_bytes &&
               required_budget_bytes <= available_budget_bytes;
    }
};

// One unit of eviction on a compute device.
struct WeightResidencyBlock {
    ggml_backend_buffer_t buffer = nullptr; // the buffer holding the block
    ggml_backend_t backend       = nullptr; // the compute back-end asked about
    std::vector<ggml_tensor*> tensors;
    uint64_t bytes    = 0; // the buffer's size
    uint64_t last_use = 0; // most recent use stamp among its tensors; smaller is longer unused
    // Evict only after every block without the flag.
    bool deferred = false;
};

// Prefetch results of prefetch_params and prepare_prefetch_params.
constexpr int kPrefetchPrepared    = 0;
constexpr int kPrefetchNothing     = 1;
constexpr int kPrefetchNotPossible = 2;
constexpr int kPrefetchFailed      = 3;

class DeviceResidencyManager {
public:
    virtual ~DeviceResidencyManager();

    // Graphs may run segment by segment.
    virtual bool segmented_compute_enabled() const = 0;
    // The next segment's weights may be prefetched.
    virtual bool prefetch_enabled() const = 0;
    virtual void register_runtime_owner(uint64_t owner) = 0;
    virtual void remove_runtime_owner(uint64_t owner)   = 0;
    // Whether the capacity record of the request and tensors fits.
    virtual bool fits_compute_backend_capacity(const DeviceMemoryRequest& request,
                                               const std::vector<ggml_tensor*>& tensors) const = 0;
    // Places the weights on the back-end for computing.
    virtual bool assign_compute_backend(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend) = 0;
    // The manager's canonical weight tensor for the tensor, or null. Default: null.
    virtual ggml_tensor* resolve_param_tensor(const ggml_tensor* tensor) const;
    // Makes the weights resident on their compute back-ends and pins them there.
    virtual bool prepare_params(const std::vector<ggml_tensor*>& tensors) = 0;
    // Releases the pin that prepare_params took.
    virtual void release_compute_backend_params(const std::vector<ggml_tensor*>& tensors) = 0;
    // Drops the weights' compute-device copies.
    virtual void evict_compute_backend_params(const std::vector<ggml_tensor*>& tensors) = 0;
    // (asynchronous copy possible, bytes placing the weights would allocate).
    virtual std::pair<bool, uint64_t> inspect_compute_backend_params(
        const std::vector<ggml_tensor*>& tensors) const = 0;
    // Records the owner's bytes on the back-end, replacing the earlier figure.
    virtual void update_runtime_residency(uint64_t owner, ggml_backend_t backend, uint64_t bytes) = 0;
    // Whether the request fits after the manager made room; `segments` is the
    // eviction order (per-segment weight lists), protected tensors are never evicted.
    virtual bool ensure_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                 const std::vector<ggml_tensor*>& tensors,
                                                 const std::vector<std::vector<ggml_tensor*>>& segments,
                                                 const std::vector<ggml_tensor*>& protected_tensors) = 0;
    // Default: the default record (not valid).
    virtual ComputeBackendCapacity inspect_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                                    const std::vector<ggml_tensor*>& tensors,
                                                                    bool verbose) const;
    // Eviction candidates on the back-end; never a block holding a protected
    // tensor. Default: none.
    virtual std::vector<WeightResidencyBlock> evictable_compute_backend_blocks(
        ggml_backend_t backend, const std::vector<ggml_tensor*>& protected_tensors) const;
    // Default: false (nothing evicted).
    virtual bool evict_compute_backend_block(const WeightResidencyBlock& block);
    // One of the kPrefetch results.
    virtual int prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) = 0;
    // Default: prefetch_params with the same arguments.
    virtual int prepare_prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors);
    // Starts the prepared copies. Default: nothing.
    virtual void submit_prefetched_params(uint64_t owner);
    // The prefetched copies become the resident ones.
    virtual bool activate_prefetched_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) = 0;
    // Drops a prepared or running prefetch.
    virtual void clear_prefetched_params(uint64_t owner) = 0;
    // Forgets the listed weights (handles it does not know are skipped): a
    // runner calls it with every weight it made before it frees them. False
    // when one of them is still in use. Default: true (nothing is kept).
    virtual bool unregister_param_tensors(const std::vector<ggml_tensor*>& tensors);

    // The engine shared by every runner of this manager, made on first request.
    std::shared_ptr<vx::ExecutionEngine> execution_engine();

private:
    // Made on first request; shared with the runners that use this manager.
    std::shared_ptr<vx::ExecutionEngine> execution_engine_;
};
