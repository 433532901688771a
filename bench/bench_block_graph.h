// One graph of network blocks for the block benchmarks: its context, the
// runner context the blocks build into, the inputs copied in before every
// computation, and the timing of one computation.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "bench_torch_peer.h"
#include "core/graph/ggml_extend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace vx_bench {

class BlockGraph {
public:
    GGMLRunnerContext rc;
    ggml_tensor* y = nullptr;

    ~BlockGraph() {
        ggml_gallocr_free(galloc_);
        ggml_free(ctx_);
    }
    BlockGraph(const BlockGraph&)            = delete;
    BlockGraph& operator=(const BlockGraph&) = delete;

    bool ok() const { return ok_; }

    // ms of one computation, inputs included.
    double run() {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& [t, data] : inputs_) {
            ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
        }
        ggml_backend_graph_compute(backend_, rc.graph);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }

protected:
    // A graph of up to `nodes` nodes on `backend`, with or without flash attention.
    BlockGraph(ggml_backend_t backend, bool flash, size_t nodes) : backend_(backend) {
        ctx_ = ggml_init({ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true});
        rc.backend            = backend;
        rc.ggml_ctx           = ctx_;
        rc.graph              = ggml_new_graph_custom(ctx_, nodes, false);
        rc.flash_attn_enabled = flash;
    }

    ggml_context* ctx() const { return ctx_; }

    // Inputs: each tensor's values are copied from its data before every computation.
    void inputs(std::initializer_list<std::pair<ggml_tensor*, const void*>> list) {
        for (const auto& [t, data] : list) {
            input(t, data);
        }
    }
    void input(ggml_tensor* t, const void* data) {
        ggml_set_input(t);
        inputs_.emplace_back(t, data);
    }

    // Makes `out` the graph's output and allocates the graph.
    void finish(ggml_tensor* out) {
        y = out;
        ggml_set_output(y);
        ggml_build_forward_expand(rc.graph, y);
        galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
        ok_     = ggml_gallocr_alloc_graph(galloc_, rc.graph);
    }

private:
    ggml_backend_t backend_;
    ggml_context* ctx_     = nullptr;
    ggml_gallocr_t galloc_ = nullptr;
    bool ok_               = false;
    std::vector<std::pair<ggml_tensor*, const void*>> inputs_;
};

// Ours without and with flash attention and the peer's "run", timed in turns
// (paired_median_ms: a warm-up of each, then at least kMinPairedRuns of
// each), in ms per block of `blocks`; then the figures, the products'
// GFLOP/s, how far the flash output (of `out_shape`) is from the peer's, the
// ratios against `goal`, and (with `scaling`) the flash graph against the
// peer at 1, 4, 8 and all cores (print_thread_scaling). `weights`, when
// given, names the type of our weights in the labels (weights_label, e.g.
// "ours/torch (Q8_0 weights)"). Every line starts with `indent`.
inline void time_blocks_against_peer(BlockGraph& plain, BlockGraph& flash, TorchPeer& torch, bool torch_ready,
                                     int runs, int blocks, const std::string& data,
                                     const std::vector<int64_t>& out_shape, double goal, const char* indent = "",
                                     const std::string& weights = "", bool scaling = true) {
    const std::string ours_label  = weights_label("ours", weights);
    const std::string ratio_label = weights_label("ours/torch", weights);
    std::vector<double> flash_ms;
    const PairedMs ms = paired_median_ms(
        runs,
        [&] {
            flash_ms.push_back(flash.run() / blocks);
            return plain.run() / blocks;
        },
        [&] { return torch_ready ? torch.run_ms() / blocks : -1.0; }, ratio_label.c_str());
    flash_ms.erase(flash_ms.begin()); // the warm-up
    const double ours = ms.ours, ours_flash = median(flash_ms);
    std::printf("%s%-27s %8.1f ms/block\n", indent, (ours_label + ":").c_str(), ours);
    std::printf("%s%-27s %8.1f ms/block\n", indent, (ours_label + ", flash attention:").c_str(), ours_flash);
    if (ms.peer <= 0.0) {
        std::printf("%storch: not available\n", indent);
        return;
    }
    const double flop = graph_product_flop(flash.rc.graph) / blocks;
    std::printf("%s", indent);
    print_throughput(weights_label("per block, flash attention", weights).c_str(), flop, ours_flash, ms.peer);
    const std::string diff = peer_output_diff(torch, data, out_shape, tensor_f32(flash.y));
    std::printf("%storch (float32):       %8.1f ms/block  (flash output: %s)\n", indent, ms.peer, diff.c_str());
    const RatioRange flash_ratio = ratio_range(flash_ms, ms.peer_runs);
    std::printf("%s", indent);
    print_ratio_line((ratio_label + ", flash attention").c_str(), flash_ratio, ms.load_before, ms.load_after);
    std::printf("%s", indent);
    print_flash_goal(ms.ratio.median, flash_ratio.median, goal, ratio_label);
    if (!scaling) {
        return;
    }
    print_thread_scaling(
        (std::string(indent) + "the " + std::to_string(blocks) + " blocks, flash attention").c_str(),
        [&](int t) {
            ggml_backend_cpu_set_n_threads(flash.rc.backend, t);
            return flash.run();
        },
        torch, torch_ready, cpu_backend_threads());
    ggml_backend_cpu_set_n_threads(flash.rc.backend, cpu_backend_threads());
}

} // namespace vx_bench
