// Back-ends, graphs and hooks shared by the compute workspace tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/execution/compute_workspace.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/simulated_device.h"

namespace vx_ws_test {

using vx::ComputeWorkspace;

inline ggml_backend_t cpu_backend() {
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

inline ggml_backend_dev_t gpu_device(int index) {
    static ggml_backend_dev_t devices[2] = {nullptr, nullptr};
    if (devices[index] == nullptr) {
        vx_test::SimulatedDeviceConfig config;
        config.name          = "WsGPU" + std::to_string(index);
        config.registry_name = "WsGPU";
        devices[index]       = vx_test::make_simulated_device(config);
    }
    return devices[index];
}

struct BackendHolder {
    ggml_backend_t backend;
    explicit BackendHolder(ggml_backend_dev_t dev) : backend(ggml_backend_dev_init(dev, nullptr)) {}
    ~BackendHolder() { ggml_backend_free(backend); }
    BackendHolder(const BackendHolder&)            = delete;
    BackendHolder& operator=(const BackendHolder&) = delete;
};

struct Context {
    ggml_context* ctx;
    Context() { ctx = ggml_init({ggml_tensor_overhead() * 256 + 16 * ggml_graph_overhead(), nullptr, true}); }
    ~Context() { ggml_free(ctx); }
    Context(const Context&)            = delete;
    Context& operator=(const Context&) = delete;
};

// out = gelu(w x) + w2 gelu(w x): two weights, an input and a few
// intermediates. Every graph() is a fresh graph of the same shape: a graph
// whose compute tensors were allocated is not measured or allocated again
// (its tensors keep pointing into the scheduler's buffers).
struct Net {
    Context weights;
    Context graph_ctx;
    int64_t tokens;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_tensor* w                      = nullptr;
    ggml_tensor* w2                     = nullptr;
    ggml_tensor* x                      = nullptr;
    ggml_tensor* h                      = nullptr;
    ggml_tensor* out                    = nullptr;

    explicit Net(int64_t tokens_ = 16) : tokens(tokens_) {
        w  = ggml_new_tensor_2d(weights.ctx, GGML_TYPE_F32, 64, 64);
        w2 = ggml_new_tensor_2d(weights.ctx, GGML_TYPE_F32, 64, 64);
        ggml_set_name(w, "w");
        ggml_set_name(w2, "w2");
    }
    ~Net() { ggml_backend_buffer_free(weight_buffer); }
    Net(const Net&)            = delete;
    Net& operator=(const Net&) = delete;

    // Puts both weights in a weights buffer of the back-end.
    void load_weights(ggml_backend_t backend) {
        weight_buffer = ggml_backend_alloc_ctx_tensors(weights.ctx, backend);
        ggml_backend_buffer_set_usage(weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    ggml_tensor* new_input() {
        ggml_tensor* t = ggml_new_tensor_2d(graph_ctx.ctx, GGML_TYPE_F32, 64, tokens);
        ggml_set_input(t);
        return t;
    }

    ggml_cgraph* graph() {
        x = new_input();
        ggml_set_name(x, "x");
        h   = ggml_gelu(graph_ctx.ctx, ggml_mul_mat(graph_ctx.ctx, w, x));
        out = ggml_add(graph_ctx.ctx, h, ggml_mul_mat(graph_ctx.ctx, w2, h));
        ggml_set_output(out);
        return regraph();
    }

    // A new graph over the current nodes.
    ggml_cgraph* regraph() {
        ggml_cgraph* g = ggml_new_graph(graph_ctx.ctx);
        ggml_build_forward_expand(g, out);
        return g;
    }

    ComputeWorkspace::WeightBackendFn weights_on(ggml_backend_t backend) const {
        return [this, backend](ggml_tensor* t) { return t == w || t == w2 ? backend : nullptr; };
    }
};

// A before-allocation function that counts the real measurements.
struct CountingHook {
    int calls = 0;
    ComputeWorkspace::BeforeAllocationFn fn() {
        return [this](ggml_backend_sched_t, ggml_cgraph*) { ++calls; };
    }
};

} // namespace vx_ws_test
