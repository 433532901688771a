// Timed kernel probes: small baseline and variant graphs built on a real
// back-end, checked to compute the same values and timed alternately, so a
// caller can choose the variant when it is faster by a margin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

// One small graph on one back-end. The builder creates its tensors in `ctx`
// (no allocation), lists the inputs and sets the output.
struct BackendProbeGraph {
    ggml_backend_t            backend    = nullptr;
    size_t                    graph_size = 0;
    ggml_backend_buffer_t     buffer     = nullptr;
    ggml_cgraph*              graph      = nullptr;
    ggml_context*             ctx        = nullptr;
    std::vector<ggml_tensor*> inputs;
    ggml_tensor*              output = nullptr;

    BackendProbeGraph(ggml_backend_t backend, size_t graph_size);
    ~BackendProbeGraph();
    BackendProbeGraph(const BackendProbeGraph&)            = delete;
    BackendProbeGraph& operator=(const BackendProbeGraph&) = delete;

    // Builds the graph from the output on first use; true when the back-end
    // supports every node.
    bool supported();
    // Allocates the context's tensors in one buffer of the back-end.
    bool allocate();
    // Fills every input (F32, contiguous) with the probe's fixed pseudo-random
    // values in [-0.5, 0.5).
    bool initialize_f32_inputs();
    // One synchronised computation; milliseconds, or -1 on failure.
    double run();
};

struct BackendProbeCase {
    std::function<void(BackendProbeGraph&, bool variant)>                build;
    std::function<bool(BackendProbeGraph&)>                              init_inputs;     // may be empty
    std::function<bool(BackendProbeGraph& baseline, BackendProbeGraph& variant)> compare_outputs; // may be empty
};

struct BackendProbeOptions {
    size_t graph_size       = 128;
    int32_t warmup_runs     = 1;
    int32_t timed_runs      = 5;
    double time_budget_ms   = 1000.0;
    size_t min_free_memory  = size_t(128) << 20;
    double speedup_margin   = 0.05;
    float abs_tolerance     = 0.001f;
    float rel_tolerance     = 0.02f;
};

struct BackendProbeResult {
    bool ok             = false;
    bool variant_faster = false;
    double baseline_ms  = 0.0;
    double variant_ms   = 0.0;
    std::string error;
};

// Runs every case (build, support and allocation checks, inputs, warm-up,
// output check, alternating timed runs within the time budget) and sums the
// median times. A thread count <= 0 on a CPU back-end means the physical cores.
BackendProbeResult vx_run_backend_probe(ggml_backend_t backend, int n_threads, const std::vector<BackendProbeCase>& cases,
                                        const BackendProbeOptions& options);

// Same shape, F32, contiguous, finite and |a - b| <= abs + rel * |a| everywhere.
bool backend_probe_outputs_match(BackendProbeGraph& baseline, BackendProbeGraph& variant,
                                 const BackendProbeOptions& options);

// Middle value of the sorted times; the mean of the two middle values for an even count.
double backend_probe_median(std::vector<double> times);

// The pseudo-random sequence of probe inputs: state = state * 1664525 +
// 1013904223 from 42, value = (state >> 8) * 2^-24 - 0.5.
float backend_probe_next_value(uint32_t& state);
