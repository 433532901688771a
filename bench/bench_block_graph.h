// One graph of network blocks for the block benchmarks: its context, the
// runner context the blocks build into, the inputs copied in before every
// computation, and the timing of one computation.
#pragma once

#include <chrono>
#include <initializer_list>
#include <utility>
#include <vector>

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

} // namespace vx_bench
