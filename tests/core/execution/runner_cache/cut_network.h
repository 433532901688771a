// A small cut network shared by the cache and binding tests, the back-ends it
// runs on, and tensor read/write helpers.
//
//   h0   = w1 x + m                      cut "blk.0|h"  (bindable output)
//   p    = w2 h0                         [16, 4]
//   half = view of p's second half rows  cut "blk.1|half" (a view with an offset)
//   low  = view of p's first half rows   (p is recomputed by the final segment)
//   keep = cont(low)                     staged in the runner cache as "state"
//   out  = w3 cont(half) + keep + m + x
//
// x is a graph input without storage, m one the runner placed in its own buffer.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/simulated_device.h"

namespace cut_net {

namespace gc = vx::ggml_graph_cut;

constexpr int64_t kWidth = 8;
constexpr int64_t kRows  = 4;

// A GPU-type device computing on the CPU, made once for the process.
inline ggml_backend_dev_t simulated_gpu() {
    static ggml_backend_dev_t device = [] {
        vx_test::SimulatedDeviceConfig config;
        config.name      = "CacheGpu0";
        config.alignment = 128;
        return vx_test::make_simulated_device(config);
    }();
    return device;
}

enum class BackendKind { Cpu, SimulatedGpu };

inline const char* backend_kind_name(BackendKind kind) { return kind == BackendKind::Cpu ? "Cpu" : "SimulatedGpu"; }

inline ggml_backend_t make_backend(BackendKind kind) {
    return kind == BackendKind::Cpu ? vx_backend_cpu_init() : ggml_backend_dev_init(simulated_gpu(), nullptr);
}

inline std::vector<float> pattern(size_t n, float scale, float shift) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = scale * std::sin(0.7f * static_cast<float>(i) + shift);
    }
    return values;
}

inline void write(ggml_tensor* tensor, const std::vector<float>& values) {
    ASSERT_EQ(values.size() * sizeof(float), ggml_nbytes(tensor));
    ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
}

// Values of a contiguous F32 tensor.
inline std::vector<float> read(const ggml_tensor* tensor) {
    std::vector<float> values(static_cast<size_t>(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, values.data(), 0, ggml_nbytes(tensor));
    return values;
}

inline std::string cut_name(const char* group, const char* name) { return gc::make_graph_cut_name(group, name); }

// Weights and the placed input m, in one buffer on the back-end.
struct Storage {
    ggml_context* ctx            = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* w1              = nullptr;
    ggml_tensor* w2              = nullptr;
    ggml_tensor* w3              = nullptr;
    ggml_tensor* m               = nullptr;

    explicit Storage(ggml_backend_t backend) {
        ggml_init_params init = {8 * ggml_tensor_overhead(), nullptr, true};
        ctx                   = ggml_init(init);
        w1                    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kWidth);
        w2                    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, 2 * kWidth);
        w3                    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kWidth);
        m                     = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kRows);
        ggml_set_name(w1, "w1");
        ggml_set_name(w2, "w2");
        ggml_set_name(w3, "w3");
        ggml_set_name(m, "m");
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        write(w1, pattern(kWidth * kWidth, 0.5f, 0.1f));
        write(w2, pattern(2 * kWidth * kWidth, 0.4f, 1.3f));
        write(w3, pattern(kWidth * kWidth, 0.3f, 2.2f));
        write(m, pattern(kWidth * kRows, 1.0f, 0.9f));
    }
    ~Storage() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
    gc::ParamTensorSet params() const { return {w1, w2, w3}; }
};

inline std::vector<float> input_values() { return pattern(kWidth * kRows, 2.0f, 0.0f); }

// One build of the network in its own metadata context.
struct Net {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    ggml_tensor* x    = nullptr;
    ggml_tensor* h0   = nullptr;
    ggml_tensor* p    = nullptr;
    ggml_tensor* half = nullptr;
    ggml_tensor* low  = nullptr;
    ggml_tensor* keep = nullptr;
    ggml_tensor* out  = nullptr;

    Net(const Storage& s, bool mark_cuts) {
        ggml_init_params init = {4 * 1024 * 1024, nullptr, true};
        ctx                   = ggml_init(init);
        x                     = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kRows);
        ggml_set_name(x, "x");
        ggml_set_input(x);
        h0 = ggml_add(ctx, ggml_mul_mat(ctx, s.w1, x), s.m);
        p  = ggml_mul_mat(ctx, s.w2, h0);
        half = ggml_view_2d(ctx, p, kWidth, kRows, p->nb[1], kWidth * sizeof(float));
        low  = ggml_view_2d(ctx, p, kWidth, kRows, p->nb[1], 0);
        keep = ggml_cont(ctx, low);
        if (mark_cuts) {
            gc::mark_graph_cut(h0, "blk.0", "h");
            gc::mark_graph_cut(half, "blk.1", "half");
        }
        out = ggml_add(ctx, ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, s.w3, ggml_cont(ctx, half)), keep), s.m), x);
        ggml_set_name(out, gc::kFinalResultTensorName);
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        ggml_build_forward_expand(gf, keep);
    }
    ~Net() { ggml_free(ctx); }
    Net(const Net&)            = delete;
    Net& operator=(const Net&) = delete;
};

// Values of `out` and `keep` with the whole graph computed at once.
struct Reference {
    std::vector<float> out;
    std::vector<float> keep;
};

inline Reference compute_whole(ggml_backend_t backend, const Storage& s) {
    Net net(s, false);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    Reference ref;
    EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc, net.gf));
    write(net.x, input_values());
    EXPECT_EQ(ggml_backend_graph_compute(backend, net.gf), GGML_STATUS_SUCCESS);
    ref.out  = read(net.out);
    ref.keep = read(net.keep);
    ggml_gallocr_free(galloc);
    return ref;
}

} // namespace cut_net
