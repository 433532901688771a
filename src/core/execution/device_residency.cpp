/*
 * Supplies the default answers of the weight-residency interface, for managers that do without the
 * optional operations, and creates the shared execution engine on demand.
 */
#include "core/execution/device_residency.h"

#include "core/execution/execution_engine.h"

DeviceResidencyManager::~DeviceResidencyManager() = default;

ggml_tensor* DeviceResidencyManager::resolve_param_tensor(const ggml_tensor*) const {
    return nullptr;
}

// The default record has valid false, so its fits() is false whatever the request.
ComputeBackendCapacity DeviceResidencyManager::inspect_compute_backend_capacity(const DeviceMemoryRequest&,
                                                                                const std::vector<ggml_tensor*>&,
                                                                                bool) const {
    return ComputeBackendCapacity{};
}

std::vector<WeightResidencyBlock> DeviceResidencyManager::evictable_compute_backend_blocks(
    ggml_backend_t, const std::vector<ggml_tensor*>&) const {
    return {};
}

bool DeviceResidencyManager::evict_compute_backend_block(const WeightResidencyBlock&) {
    return false;
}

// Does the whole prefetch in the prepare step, which is why the default submit_prefetched_params
// has nothing left to start.
int DeviceResidencyManager::prepare_prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) {
    return prefetch_params(owner, tensors);
}

void DeviceResidencyManager::submit_prefetched_params(uint64_t) {}

bool DeviceResidencyManager::unregister_param_tensors(const std::vector<ggml_tensor*>&) {
    return true;
}

// Later calls return the same engine. Creation takes no lock, so first calls must not run
// concurrently. The engine receives this manager as a plain pointer and does not own it.
std::shared_ptr<vx::ExecutionEngine> DeviceResidencyManager::execution_engine() {
    if (!execution_engine_) {
        execution_engine_ = std::make_shared<vx::ExecutionEngine>(this);
    }
    return execution_engine_;
}
