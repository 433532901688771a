// The generation context's compute resources and where its work goes: the
// back-ends, the per-module attention and convolution switches with their
// probe caches, the device budgets and placement texts, the weight-loading
// switches, and the thread pool of host tensor loops. The group sets up the
// back-ends and answers which ones a module computes and keeps weights on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

    // Sets up the back-ends from the placement texts; false after an error
    // line, or when the diffusion module lacks a compute or weight back-end.
    bool init_backend();
    // Null (after an error line) when the module has no compute / weight back-end.
    ggml_backend_t backend_for(VXBackendModule module);
    ggml_backend_t params_backend_for(VXBackendModule module);
    bool ensure_backend_pair(VXBackendModule module);
    uint64_t max_graph_vram_bytes_for_module(VXBackendModule module);
    std::vector<uint64_t> layer_split_vram_limits_for_backends(const std::vector<ggml_backend_t>& list);
    // Whether the diffusion or text-encoder module splits over several
    // devices by rows (by layers through graph cuts).
    bool row_split_active();
    bool graph_cut_layer_split_active();
    // Probes every compute back-end of the module (cached); true when all said yes.
    bool probe_all_backends(VXBackendModule module, std::unordered_map<ggml_backend_t, bool>& cache,
                            const std::function<bool(ggml_backend_t)>& probe, const char* disagree_format, int dims);

private:
    bool split_active(bool row);
};
