// A residency manager for tests of graph execution and the segment weight
// pipeline. It keeps books only: each registered weight has a state (on the
// host, resident on its compute back-end, or copied by a prefetch that is not
// yet active), a pin count, a use stamp and a block; tensors' buffers and data
// are never touched, so a test places real weights where it wants them (host
// buffers or a simulated device) and the graph computes from there.
//
// What it answers:
// - segmented_compute_enabled / prefetch_enabled: the `segmented` and
//   `prefetch` switches.
// - Capacity records: required weight bytes are the ggml_nbytes of the listed
//   weights not yet resident on the request's back-end; the device has
//   `set_device_capacity` bytes (unknown when not set), of which the resident
//   weights and the other owners' reported bytes are used; `safety_margin_bytes`
//   is added to the device requirement. A record is valid when the request has
//   a back-end and every listed tensor resolves to a registered weight.
// - ensure_compute_backend_capacity: `ensure_capacity_handler` when set (a
//   test can route it to the engine); otherwise it evicts the evictable blocks
//   in listing order until the request fits.
// - Blocks: every weight is its own block unless grouped with `set_block`;
//   a block is evictable on a back-end when one of its weights is resident
//   there and none is pinned or protected (protected tensors are resolved
//   through their view sources first).
// - Prefetch: prefetch_params = prepare_prefetch_params, then submit when it
//   returned 0. Preparing marks the listed weights that are not resident as
//   prefetched for the owner (1 when there are none); `prefetch_status`, when
//   not 0, is returned instead. Activation makes them resident, fails when
//   `fail_activate` is set or the owner's block is missing or lacks a weight.
// - prepare_params pins and makes resident; `fail_prepare_params` makes it
//   return false without pinning anything, as does an unregistered weight.
//
// Every operation except resolve_param_tensor, segmented_compute_enabled and
// prefetch_enabled appends a Call (name, owner id or 0, argument summary) to
// the call log. Summaries name tensors by their tensor names: "[a,b]".
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/execution/device_residency.h"

namespace vx_test {

class TestResidencyManager : public DeviceResidencyManager {
public:
    enum class Residence { host, resident, prefetched };

    struct Call {
        std::string op;
        uint64_t owner = 0;
        std::string args;
    };

    using EnsureCapacityHandler =
        std::function<bool(const DeviceMemoryRequest&, const std::vector<ggml_tensor*>&,
                           const std::vector<std::vector<ggml_tensor*>>&, const std::vector<ggml_tensor*>&)>;

    // ---- answers a test can set ---------------------------------------------------------
    bool segmented                = true;
    bool prefetch                 = true;
    int prefetch_status           = 0; // not 0: returned by prepare_prefetch_params as is
    bool fail_prepare_params      = false;
    bool fail_activate            = false;
    bool fail_assign              = false;
    bool async_prefetch           = true; // first answer of inspect_compute_backend_params
    uint64_t safety_margin_bytes  = 0;
    EnsureCapacityHandler ensure_capacity_handler;

    // ---- set-up -------------------------------------------------------------------------
    // A weight computed on `compute_backend` (null: computed from host memory).
    void register_param(ggml_tensor* tensor, ggml_backend_t compute_backend, bool resident = false);
    // The weights form one block (taken out of their earlier blocks).
    void set_block(const std::vector<ggml_tensor*>& tensors, bool deferred = false);
    void set_device_capacity(ggml_backend_t backend, uint64_t bytes);

    // ---- what a test reads ----------------------------------------------------------------
    const std::vector<Call>& calls() const { return calls_; }
    std::vector<std::string> call_names() const;
    size_t call_count(const std::string& op) const;
    // Argument summaries of the calls of one operation, in call order.
    std::vector<std::string> call_args(const std::string& op) const;
    void clear_calls() { calls_.clear(); }
    Residence residence(const ggml_tensor* tensor) const;
    int pins(const ggml_tensor* tensor) const;
    ggml_backend_t compute_backend(const ggml_tensor* tensor) const;
    bool has_owner(uint64_t owner) const { return owners_.count(owner) != 0; }
    uint64_t owner_bytes(uint64_t owner, ggml_backend_t backend) const;
    // ggml_nbytes of the weights resident or prefetched on the back-end.
    uint64_t resident_weight_bytes(ggml_backend_t backend) const;
    // Weights of the owner's prepared prefetch, and whether it was submitted.
    std::vector<ggml_tensor*> prefetched(uint64_t owner) const;
    bool prefetch_submitted(uint64_t owner) const;

    // ---- the interface ------------------------------------------------------------------
    bool segmented_compute_enabled() const override { return segmented; }
    bool prefetch_enabled() const override { return prefetch; }
    void register_runtime_owner(uint64_t owner) override;
    void remove_runtime_owner(uint64_t owner) override;
    bool fits_compute_backend_capacity(const DeviceMemoryRequest& request,
                                       const std::vector<ggml_tensor*>& tensors) const override;
    bool assign_compute_backend(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend) override;
    ggml_tensor* resolve_param_tensor(const ggml_tensor* tensor) const override;
    bool prepare_params(const std::vector<ggml_tensor*>& tensors) override;
    void release_compute_backend_params(const std::vector<ggml_tensor*>& tensors) override;
    void evict_compute_backend_params(const std::vector<ggml_tensor*>& tensors) override;
    std::pair<bool, uint64_t> inspect_compute_backend_params(const std::vector<ggml_tensor*>& tensors) const override;
    void update_runtime_residency(uint64_t owner, ggml_backend_t backend, uint64_t bytes) override;
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest& request, const std::vector<ggml_tensor*>& tensors,
                                         const std::vector<std::vector<ggml_tensor*>>& segments,
                                         const std::vector<ggml_tensor*>& protected_tensors) override;
    ComputeBackendCapacity inspect_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                            const std::vector<ggml_tensor*>& tensors,
                                                            bool verbose) const override;
    std::vector<WeightResidencyBlock> evictable_compute_backend_blocks(
        ggml_backend_t backend, const std::vector<ggml_tensor*>& protected_tensors) const override;
    bool evict_compute_backend_block(const WeightResidencyBlock& block) override;
    int prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) override;
    int prepare_prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) override;
    void submit_prefetched_params(uint64_t owner) override;
    bool activate_prefetched_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) override;
    void clear_prefetched_params(uint64_t owner) override;

    // "[a,b]" from the tensors' names ("?" for an unnamed or null tensor).
    static std::string names(const std::vector<ggml_tensor*>& tensors);

private:
    struct ParamState {
        ggml_backend_t backend = nullptr;
        Residence residence    = Residence::host;
        int pins               = 0;
        uint64_t last_use      = 0;
        size_t block           = 0;
    };
    struct Block {
        std::vector<ggml_tensor*> tensors;
        bool deferred = false;
    };
    struct Prefetch {
        std::vector<ggml_tensor*> tensors;
        bool submitted = false;
    };

    void log(const std::string& op, uint64_t owner, const std::string& args) const;
    const ParamState* state(const ggml_tensor* tensor) const;
    ParamState* state(const ggml_tensor* tensor);
    // The states of the tensors' canonical weights; false when one is not registered.
    bool resolve_all(const std::vector<ggml_tensor*>& tensors, std::vector<ParamState*>* states);
    bool block_evictable(const Block& block, ggml_backend_t backend, const std::set<const ggml_tensor*>& protect) const;
    uint64_t other_owner_bytes(uint64_t owner, ggml_backend_t backend) const;
    void drop_prefetch(uint64_t owner);

    std::vector<ggml_tensor*> order_;                       // registration order
    std::unordered_map<const ggml_tensor*, ParamState> params_;
    std::vector<Block> blocks_;
    std::map<ggml_backend_t, uint64_t> capacity_;
    std::set<uint64_t> owners_;
    std::map<uint64_t, std::map<ggml_backend_t, uint64_t>> owner_bytes_;
    std::map<uint64_t, Prefetch> prefetches_;
    uint64_t use_stamp_ = 0;
    mutable std::vector<Call> calls_;
};

} // namespace vx_test
