// The back-ends of the generation context: compute and weight back-ends per
// module, graph memory budgets, the device split and the probes of every
// compute back-end of a module.
#include "pipeline/engine_backends.h"

#include <string>

#include "core/log.h"

ggml_backend_t EngineBackends::backend_for(VXBackendModule module) {
    ggml_backend_t backend = backends.runtime_backend(module);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s backend", vx_backend_module_name(module));
    }
    return backend;
}

ggml_backend_t EngineBackends::params_backend_for(VXBackendModule module) {
    ggml_backend_t backend = backends.params_backend(module);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", vx_backend_module_name(module));
    }
    return backend;
}

bool EngineBackends::ensure_backend_pair(VXBackendModule module) {
    // The weight back-end is not requested once the compute back-end is missing, so a failure
    // gives one error line instead of two.
    return backend_for(module) != nullptr && params_backend_for(module) != nullptr;
}

uint64_t EngineBackends::max_graph_vram_bytes_for_module(VXBackendModule module) {
    // The budget is looked up by back-end, so modules that share one read the same figure.
    return max_vram.bytes_for_backend(backend_for(module));
}

std::vector<uint64_t> EngineBackends::layer_split_vram_limits_for_backends(const std::vector<ggml_backend_t>& list) {
    std::vector<uint64_t> limits;
    limits.reserve(list.size());
    for (ggml_backend_t backend : list) {
        // One limit per entry in the same order, duplicates included; callers pair the two lists
        // by index.
        limits.push_back(max_vram.bytes_for_backend(backend));
    }
    return limits;
}

bool EngineBackends::init_backend() {
    std::string error;
    if (!backends.init(backend_spec.c_str(), params_backend_spec.c_str(), split_mode_spec.c_str(), &error)) {
        LOG_ERROR("backend config failed: %s", error.c_str());
        return false;
    }
    // Other modules are not checked here; a missing back-end of theirs shows up when it is first
    // asked for.
    return ensure_backend_pair(VX_BACKEND_MODULE_DIFFUSION);
}

bool EngineBackends::split_active(bool row) {
    for (VXBackendModule module : {VX_BACKEND_MODULE_DIFFUSION, VX_BACKEND_MODULE_TE}) {
        // Mode 1 means rows and any other value counts as layers. A module with one device matches
        // neither, while diffusion split by rows and the text encoder by layers make both public
        // queries true.
        if ((backends.split_mode(module) == 1) == row && backends.runtime_backends(module).size() > 1) {
            return true;
        }
    }
    return false;
}

bool EngineBackends::row_split_active() { return split_active(true); }

bool EngineBackends::graph_cut_layer_split_active() { return split_active(false); }

// Counts the devices that pass the probe. With two devices, one yes logs the disagreement and
// returns false, no yes returns false silently, and an empty list is false too.
bool EngineBackends::probe_all_backends(VXBackendModule module, std::unordered_map<ggml_backend_t, bool>& cache,
                                        const std::function<bool(ggml_backend_t)>& probe, const char* disagree_format,
                                        int dims) {
    const std::vector<ggml_backend_t> list = backends.runtime_backends(module);
    size_t yes                             = 0;
    for (ggml_backend_t backend : list) {
        // The key is the back-end alone, so each kind of probe needs its own cache. A "no" is
        // stored as well and is not probed again.
        auto found = cache.find(backend);
        if (found == cache.end()) {
            found = cache.emplace(backend, probe(backend)).first;
        }
        yes += found->second ? 1 : 0;
    }
    if (yes > 0 && yes < list.size()) {
        // The format text must match dims: an integer and then a string when dims is positive,
        // otherwise just the string.
        if (dims > 0) {
            LOG_INFO(disagree_format, dims, vx_backend_module_name(module));
        } else {
            LOG_INFO(disagree_format, vx_backend_module_name(module));
        }
    }
    return !list.empty() && yes == list.size();
}
