// The generation context's compute resources and where its work goes: the
// back-ends, the per-module attention and convolution switches with their
// probe caches, the device budgets and placement texts, the weight-loading
// switches, and the thread pool of host tensor loops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/execution/backend_assignment.h"
#include "core/execution/backend_manager.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/parallel.h"

struct EngineBackends {
    VXBackendManager backends;
    std::unordered_map<ggml_backend_t, bool> flash_attn_probe_cache;
    VXBackendAssignment flash_attn_assignment;
    VXBackendAssignment conv_direct_assignment;
    std::unordered_map<ggml_backend_t, bool> conv2d_direct_probe_cache;
    std::unordered_map<ggml_backend_t, bool> conv3d_direct_probe_cache;
    int32_t n_threads = -1;
    std::unique_ptr<vx::ParallelExecutor> executor;
    bool enable_mmap = false;
    vx::ggml_graph_cut::MaxVramAssignment max_vram;
    bool disable_prefetch          = false;
    bool disable_segmented_compute = false;
    bool eager_load                = false;
    std::string backend_spec;
    std::string params_backend_spec;
    std::string split_mode_spec;
    bool auto_fit_active       = false;
    bool diffusion_conv_direct = false;
};
