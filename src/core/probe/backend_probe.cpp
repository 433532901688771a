// The timed probe runner and its graphs.

#include "core/probe/backend_probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>

#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "veltrix.h"

// The context holds tensor and graph headers only. With no_alloc set, whatever the builder creates
// has no data until allocate() places it in a back-end buffer.
BackendProbeGraph::BackendProbeGraph(ggml_backend_t backend_, size_t graph_size_)
    : backend(backend_), graph_size(graph_size_) {
    ggml_init_params params{};
    // Room for one graph of graph_size nodes plus graph_size tensor headers. Inputs, intermediate
    // results and the output all draw on that second share, so a builder that creates more tensors
    // needs a larger graph_size.
    params.mem_size   = ggml_graph_overhead_custom(graph_size, false) + graph_size * ggml_tensor_overhead();
    params.mem_buffer = nullptr;
    params.no_alloc   = true;
    ctx               = ggml_init(params);
}

// Tensor data and headers live apart, so the buffer and the context are released separately. The
// back-end belongs to the caller and is left alone.
BackendProbeGraph::~BackendProbeGraph() {
    if (buffer != nullptr) {
        ggml_backend_buffer_free(buffer);
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
    }
}

// A null output counts as unsupported, which lets a builder refuse a variant by leaving it unset.
// The graph is expanded backwards from the output once and then kept, so the output must be final
// before the first call. run() needs that graph, so this call has to come before it.
bool BackendProbeGraph::supported() {
    if (backend == nullptr || ctx == nullptr || output == nullptr) {
        return false;
    }
    if (graph == nullptr) {
        graph = ggml_new_graph_custom(ctx, graph_size, false);
        ggml_build_forward_expand(graph, output);
    }
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        if (!ggml_backend_supports_op(backend, ggml_graph_node(graph, i))) {
            return false;
        }
    }
    return true;
}

// Covers the tensors that exist in the context at the time of the call, so the builder must have
// finished. A second call keeps the first buffer and reports success.
bool BackendProbeGraph::allocate() {
    if (ctx == nullptr || backend == nullptr) {
        return false;
    }
    if (buffer != nullptr) {
        return true;
    }
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    return buffer != nullptr;
}

float backend_probe_next_value(uint32_t& state) {
    // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on. Starting from 42, the
    // first state is 42 * 1664525 + 1013904223 = 1083814273.
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, as many as a float holds exactly, so the scaled value
    // cannot round up to 1. The state 1083814273 gives 4233649, then about 0.2523, and finally
    // about -0.2477.
    return static_cast<float>(state >> 8) * (1.0f / 16777216.0f) - 0.5f;
}

bool BackendProbeGraph::initialize_f32_inputs() {
    // Restarting at 42 on each call gives baseline and variant identical data, provided their
    // builders list the inputs in the same order and shapes. One state runs through the whole
    // list, so successive inputs continue the sequence instead of repeating it.
    uint32_t state = 42;
    for (ggml_tensor* input : inputs) {
        // The values are written as one flat block of floats, which fits only a contiguous F32
        // tensor.
        if (input == nullptr || input->type != GGML_TYPE_F32 || !ggml_is_contiguous(input)) {
            return false;
        }
        std::vector<float> values(static_cast<size_t>(ggml_nelements(input)));
        for (float& v : values) {
            v = backend_probe_next_value(state);
        }
        ggml_backend_tensor_set(input, values.data(), 0, ggml_nbytes(input));
    }
    return true;
}

double BackendProbeGraph::run() {
    if (graph == nullptr || buffer == nullptr) {
        return -1.0;
    }
    // Waiting here keeps work queued earlier out of the measurement. The second wait, before the
    // clock is read again, makes sure the graph has finished even if the back-end computes
    // asynchronously.
    ggml_backend_synchronize(backend);
    const auto start = std::chrono::steady_clock::now();
    const ggml_status status = ggml_backend_graph_compute(backend, graph);
    ggml_backend_synchronize(backend);
    const auto end = std::chrono::steady_clock::now();
    if (status != GGML_STATUS_SUCCESS) {
        return -1.0;
    }
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
}

// Sorts its own copy, so the caller's order survives. {5, 1, 3} gives 3 and {4, 1, 3, 2} gives
// 2.5; one slow outlier hardly moves the result.
double backend_probe_median(std::vector<double> times) {
    if (times.empty()) {
        return 0.0;
    }
    std::sort(times.begin(), times.end());
    const size_t mid = times.size() / 2;
    return times.size() % 2 == 1 ? times[mid] : (times[mid - 1] + times[mid]) / 2.0;
}

bool backend_probe_outputs_match(BackendProbeGraph& baseline, BackendProbeGraph& variant,
                                 const BackendProbeOptions& options) {
    const ggml_tensor* a = baseline.output;
    const ggml_tensor* b = variant.output;
    if (a == nullptr || b == nullptr || !ggml_are_same_shape(a, b) || a->type != GGML_TYPE_F32 ||
        b->type != GGML_TYPE_F32 || !ggml_is_contiguous(a) || !ggml_is_contiguous(b)) {
        return false;
    }
    const size_t       n = static_cast<size_t>(ggml_nelements(a));
    std::vector<float> va(n), vb(n);
    if (n > 0) {
        ggml_backend_tensor_get(a, va.data(), 0, ggml_nbytes(a));
        ggml_backend_tensor_get(b, vb.data(), 0, ggml_nbytes(b));
    }
    for (size_t i = 0; i < n; ++i) {
        // The finite tests are needed because a comparison with NaN is false and would let the
        // element pass. The tolerance grows with the baseline value: with the default options, a
        // baseline of 2 allows a difference of 0.001 + 0.02 * 2 = 0.041.
        if (!std::isfinite(va[i]) || !std::isfinite(vb[i]) ||
            std::fabs(va[i] - vb[i]) > std::fma(options.rel_tolerance, std::fabs(va[i]), options.abs_tolerance)) {
            return false;
        }
    }
    return true;
}

namespace {

// At least one warm-up run is required because the output check reads what the warm-up computed.
// The finite tests reject NaN and infinity, and a margin below 1 keeps the speed threshold above
// zero for a positive baseline time. A zero budget is valid, but ends the case before its first
// timed run.
bool valid_options(const BackendProbeOptions& o) {
    return o.graph_size > 0 && o.warmup_runs >= 1 && o.timed_runs >= 1 && std::isfinite(o.time_budget_ms) &&
           o.time_budget_ms >= 0.0 && std::isfinite(o.speedup_margin) && o.speedup_margin >= 0.0 &&
           o.speedup_margin < 1.0 && std::isfinite(o.abs_tolerance) && o.abs_tolerance >= 0.0f &&
           std::isfinite(o.rel_tolerance) && o.rel_tolerance >= 0.0f;
}

// One case; an empty text on success.
std::string run_case(ggml_backend_t backend, const BackendProbeCase& probe, const BackendProbeOptions& options,
                     double& elapsed_ms, BackendProbeResult& result) {
    auto baseline = std::make_unique<BackendProbeGraph>(backend, options.graph_size);
    auto variant  = std::make_unique<BackendProbeGraph>(backend, options.graph_size);
    if (!probe.build || baseline->ctx == nullptr || variant->ctx == nullptr) {
        return "probe graph unavailable";
    }
    probe.build(*baseline, false);
    probe.build(*variant, true);
    // The order of the following steps matters: supported() creates the graphs, allocate() gives
    // their tensors memory, and only then can inputs be written.
    if (!baseline->supported() || !variant->supported()) {
        return "unsupported probe graph";
    }
    if (!baseline->allocate() || !variant->allocate()) {
        return "probe allocation failed";
    }
    for (BackendProbeGraph* graph : {baseline.get(), variant.get()}) {
        const bool ok = probe.init_inputs ? probe.init_inputs(*graph) : graph->initialize_f32_inputs();
        if (!ok) {
            return "probe input initialization failed";
        }
    }
    for (int32_t i = 0; i < options.warmup_runs; ++i) {
        if (baseline->run() < 0.0 || variant->run() < 0.0) {
            return "probe warmup failed";
        }
    }
    // Compares what the last warm-up runs left in the output tensors, so a variant that computes
    // something else is turned down before time is spent on measuring it.
    const bool match = probe.compare_outputs ? probe.compare_outputs(*baseline, *variant)
                                             : backend_probe_outputs_match(*baseline, *variant, options);
    if (!match) {
        return "probe output check failed";
    }

    std::vector<double> baseline_times, variant_times;
    for (int32_t j = 0; j < options.timed_runs; ++j) {
        // elapsed_ms carries over from case to case, so the budget covers the timed runs of the
        // whole probe; warm-up is not counted. The test comes before a pair of runs, so the last
        // pair may overshoot. Running out fails the case instead of taking a median of fewer
        // samples.
        if (elapsed_ms >= options.time_budget_ms) {
            return "probe time budget exhausted";
        }
        double tb, tv;
        // Swapping which graph goes first spreads drift, such as warming or clock changes, over
        // both sides. If the first run of a pair fails, the second is skipped.
        if (j % 2 == 0) {
            tb = baseline->run();
            tv = tb < 0.0 ? -1.0 : variant->run();
        } else {
            tv = variant->run();
            tb = tv < 0.0 ? -1.0 : baseline->run();
        }
        if (tb < 0.0 || tv < 0.0) {
            return "probe execution failed";
        }
        elapsed_ms += tb + tv;
        baseline_times.push_back(tb);
        variant_times.push_back(tv);
    }
    // Added only after all timed runs succeeded. When a later case fails, the sums of earlier ones
    // stay in the result, so the times mean something only when ok is set.
    result.baseline_ms += backend_probe_median(std::move(baseline_times));
    result.variant_ms += backend_probe_median(std::move(variant_times));
    return {};
}

} // namespace

BackendProbeResult vx_run_backend_probe(ggml_backend_t backend, int n_threads, const std::vector<BackendProbeCase>& cases,
                                        const BackendProbeOptions& options) {
    BackendProbeResult result;
    try {
        if (backend == nullptr || cases.empty() || !valid_options(options)) {
            result.error = "invalid probe configuration";
            return result;
        }
        if (vx_backend_is_cpu(backend)) {
            vx_backend_cpu_set_n_threads(backend, n_threads > 0 ? n_threads : vx_get_num_physical_cores());
        } else if (ggml_backend_dev_t dev = ggml_backend_get_device(backend)) {
            size_t free_bytes = 0, total_bytes = 0;
            ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
            // A free figure above the total is treated as unusable and refused like a shortage.
            // The default minimum is 128 << 20 = 134217728 bytes.
            if (free_bytes > total_bytes || free_bytes < options.min_free_memory) {
                result.error = "insufficient probe memory";
                return result;
            }
        }
        double elapsed_ms = 0.0;
        for (const BackendProbeCase& probe : cases) {
            std::string error = run_case(backend, probe, options, elapsed_ms, result);
            if (!error.empty()) {
                result.error = std::move(error);
                return result;
            }
        }
        result.ok             = true;
        // With the default margin of 0.05 and a baseline sum of 10 ms, the variant must take less
        // than 9.5 ms; 9.6 ms is quicker but does not count as faster.
        result.variant_faster = result.variant_ms < result.baseline_ms * (1.0 - options.speedup_margin);
    } catch (const std::exception& e) {
        result.ok    = false;
        result.error = e.what();
    }
    return result;
}
