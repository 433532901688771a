// A small cut-marked MLP driven through the execution engine by hand, the way
// a runner hands it over: the graph in a no-allocation context, weights in
// back-end buffers (one buffer per layer, each on a chosen back-end), the input
// queued as host data.
//
//   h1 = relu(w0 x + b0)          cut "blk.0|h"
//   h2 = relu(w1 h1 + b1)         cut "blk.1|h"
//   ...
//   out = w{L-1} h{L-1} + b{L-1}  the final result (segment "ggml_runner.final")
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/execution_engine.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/capture.h"
#include "support/simulated_device.h"
#include "support/test_residency_manager.h"

namespace mlp {

namespace gc = vx::ggml_graph_cut;

constexpr int64_t kWidth  = 64;
constexpr int64_t kBatch  = 4;
constexpr int kLayers     = 5;
constexpr uint64_t kLayerBytes = (kWidth * kWidth + kWidth) * sizeof(float);

// A GPU-type device computing on the CPU, made once per name for the process.
inline ggml_backend_dev_t device(const std::string& name, size_t memory_free = size_t(8) << 30, bool async = false,
                                 size_t max_size = 0) {
    vx_test::SimulatedDeviceConfig config;
    config.name        = name;
    config.memory_free = memory_free;
    config.async       = async;
    config.max_size    = max_size;
    return vx_test::make_simulated_device(config);
}

inline ggml_backend_dev_t gpu_device() {
    static ggml_backend_dev_t d = device("GxGpu0", size_t(8) << 30, true);
    return d;
}

inline std::vector<float> pattern(size_t n, float scale, float shift) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = scale * std::sin(0.37f * static_cast<float>(i) + shift);
    }
    return values;
}

// The weights, one context and buffer per layer.
struct Weights {
    std::vector<ggml_context*> ctx;
    std::vector<ggml_backend_buffer_t> buffers;
    std::vector<ggml_tensor*> w, b;
    std::vector<std::vector<float>> w_values, b_values;

    // `backends[k]` holds layer k (the last entry repeats for later layers).
    Weights(const std::vector<ggml_backend_t>& backends, int layers = kLayers) {
        for (int k = 0; k < layers; ++k) {
            ggml_init_params init = {4 * ggml_tensor_overhead(), nullptr, true};
            ggml_context* c       = ggml_init(init);
            ggml_tensor* wk       = ggml_new_tensor_2d(c, GGML_TYPE_F32, kWidth, kWidth);
            ggml_tensor* bk       = ggml_new_tensor_1d(c, GGML_TYPE_F32, kWidth);
            ggml_set_name(wk, ("w" + std::to_string(k)).c_str());
            ggml_set_name(bk, ("b" + std::to_string(k)).c_str());
            ggml_backend_t backend = backends[std::min<size_t>(k, backends.size() - 1)];
            ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(c, backend);
            ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
            w_values.push_back(pattern(kWidth * kWidth, 0.25f, 0.3f * k));
            b_values.push_back(pattern(kWidth, 0.1f, 1.7f + k));
            ggml_backend_tensor_set(wk, w_values.back().data(), 0, ggml_nbytes(wk));
            ggml_backend_tensor_set(bk, b_values.back().data(), 0, ggml_nbytes(bk));
            ctx.push_back(c);
            buffers.push_back(buffer);
            w.push_back(wk);
            b.push_back(bk);
        }
    }
    ~Weights() {
        for (size_t k = 0; k < ctx.size(); ++k) {
            ggml_backend_buffer_free(buffers[k]);
            ggml_free(ctx[k]);
        }
    }
    Weights(const Weights&)            = delete;
    Weights& operator=(const Weights&) = delete;

    int layers() const { return static_cast<int>(w.size()); }

    // Canonical weights in first-use order.
    std::vector<ggml_tensor*> params() const {
        std::vector<ggml_tensor*> out;
        for (size_t k = 0; k < w.size(); ++k) {
            out.push_back(w[k]);
            out.push_back(b[k]);
        }
        return out;
    }

    std::vector<ggml_tensor*> layer(int k) const { return {w[k], b[k]}; }

    void register_with(vx_test::TestResidencyManager& manager, ggml_backend_t compute_backend) const {
        for (ggml_tensor* t : params()) {
            manager.register_param(t, compute_backend);
        }
    }
};

inline std::vector<float> input_values() { return pattern(kWidth * kBatch, 1.0f, 0.0f); }

// The host reference of the network, in double precision.
inline std::vector<float> reference(const Weights& weights, const std::vector<float>& x) {
    std::vector<double> h(x.begin(), x.end());
    for (int k = 0; k < weights.layers(); ++k) {
        std::vector<double> next(static_cast<size_t>(kWidth * kBatch));
        for (int64_t r = 0; r < kBatch; ++r) {
            for (int64_t o = 0; o < kWidth; ++o) {
                double sum = weights.b_values[k][o];
                for (int64_t i = 0; i < kWidth; ++i) {
                    sum += static_cast<double>(weights.w_values[k][o * kWidth + i]) * h[r * kWidth + i];
                }
                next[r * kWidth + o] = (k + 1 < weights.layers() && sum < 0.0) ? 0.0 : sum;
            }
        }
        h = std::move(next);
    }
    return std::vector<float>(h.begin(), h.end());
}

inline void expect_close(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], 1e-5 * (1.0 + std::fabs(expected[i]))) << "element " << i;
    }
}

// Recorded lines at the level that contain `part`.
inline size_t count_at(const vx_test::LogCapture& log, vx_log_level_t level, const std::string& part) {
    size_t n = 0;
    for (const auto& line : log.lines()) {
        n += line.level == level && line.text.find(part) != std::string::npos;
    }
    return n;
}

// One build of the network's graph.
struct Net {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    ggml_tensor* x    = nullptr;
    ggml_tensor* out  = nullptr;
    std::vector<ggml_tensor*> hidden; // h1 .. h{L-1}

    Net(const Weights& weights, bool mark_cuts) {
        ggml_init_params init = {2 * 1024 * 1024, nullptr, true};
        ctx                   = ggml_init(init);
        x                     = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kBatch);
        ggml_set_name(x, "x");
        ggml_set_input(x);
        ggml_tensor* h = x;
        for (int k = 0; k < weights.layers(); ++k) {
            h = ggml_add(ctx, ggml_mul_mat(ctx, weights.w[k], h), weights.b[k]);
            if (k + 1 < weights.layers()) {
                h = ggml_relu(ctx, h);
                if (mark_cuts) {
                    gc::mark_graph_cut(h, "blk." + std::to_string(k), "h");
                }
                hidden.push_back(h);
            }
        }
        out = h;
        ggml_set_name(out, gc::kFinalResultTensorName);
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
    }
    ~Net() { ggml_free(ctx); }
    Net(const Net&)            = delete;
    Net& operator=(const Net&) = delete;
};

// The task a runner would hand over for one build of the network.
inline vx::ComputeTask make_task(const Net& net, const Weights& weights, const std::vector<float>& input,
                                 const char* desc = "mlp") {
    vx::ComputeTask task;
    task.desc        = desc;
    task.graph       = net.gf;
    task.output      = net.out;
    task.used_params = weights.params();
    task.backend_tensor_data[net.x] = input.data();
    task.n_threads   = 2;
    return task;
}

// A residency manager, an engine owned by it and one session on `backend`.
// The manager's capacity requests are routed to the engine, as the model
// manager does.
struct EngineFixture {
    std::shared_ptr<vx_test::TestResidencyManager> manager;
    std::unique_ptr<vx::ExecutionEngine> engine;
    vx::ExecutionSession* session = nullptr;

    explicit EngineFixture(ggml_backend_t backend,
                           std::shared_ptr<vx_test::TestResidencyManager> m = std::make_shared<vx_test::TestResidencyManager>())
        : manager(std::move(m)) {
        engine  = std::make_unique<vx::ExecutionEngine>(manager.get());
        session = &engine->create_session(backend, manager);
        manager->ensure_capacity_handler = [this](const DeviceMemoryRequest& request,
                                                  const std::vector<ggml_tensor*>& tensors,
                                                  const std::vector<std::vector<ggml_tensor*>>& segments,
                                                  const std::vector<ggml_tensor*>& protect) {
            return engine->ensure_capacity(*manager, request, tensors, segments, protect);
        };
    }
    ~EngineFixture() {
        manager->ensure_capacity_handler = nullptr;
        engine.reset();
    }
    EngineFixture(const EngineFixture&)            = delete;
    EngineFixture& operator=(const EngineFixture&) = delete;

    vx::ComputeResult run(const vx::ComputeTask& task) { return engine->execute(*session, task); }
};

} // namespace mlp
