// Kernels for tests of plans, hooks and executors: every callback is a
// std::function, and the kernel counts how often each was called. Kernels are
// registered for good (the registry is process-wide), so each test registers
// its own on a device of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml-ext.h"
#include "support/simulated_device.h"

namespace vx_test {

struct ToyKernel {
    std::string name = "toy";
    int op           = GGML_OP_ADD;
    ggml_ext_op_t custom_op = nullptr;
    int priority     = 0;
    uint32_t flags   = 0;

    std::function<bool(const ggml_tensor*)> supports;
    std::function<bool(const ggml_tensor*)> prefer;
    std::function<int(ggml_cgraph*, int)> fusion_match;
    std::function<ggml_status(ggml_tensor* const*, int, void**, size_t*)> prepare;
    std::function<ggml_status(const ggml_ext_execution_context*, ggml_tensor* const*, int, void*)> execute;
    std::function<void(void*)> release;

    int supports_calls = 0;
    int prefer_calls   = 0;
    int fusion_calls   = 0;
    int prepare_calls  = 0;
    int execute_calls  = 0;
    int release_calls  = 0;
    std::vector<int> executed_sizes; // node count of every executed step

    // Registers a copy living until the process ends; returns it (null when refused).
    static ToyKernel* add(ggml_backend_dev_t dev, const ToyKernel& spec) {
        // kept reachable for good: the registry refers to it
        static auto* kernels = new std::vector<std::unique_ptr<ToyKernel>>();
        kernels->push_back(std::make_unique<ToyKernel>(spec));
        ToyKernel* k = kernels->back().get();
        ggml_ext_kernel_desc d{};
        d.abi_version  = GGML_EXT_ABI_VERSION;
        d.name         = k->name.c_str();
        d.op           = k->op;
        d.custom_op    = k->custom_op;
        d.priority     = k->priority;
        d.supports     = k->supports ? supports_cb : nullptr;
        d.prefer       = k->prefer ? prefer_cb : nullptr;
        d.fusion_match = k->fusion_match ? fusion_cb : nullptr;
        d.prepare      = k->prepare ? prepare_cb : nullptr;
        d.execute      = execute_cb;
        d.release      = k->prepare ? release_cb : nullptr;
        d.user         = k;
        if (!ggml_ext_register_kernel_ex(dev, &d, k->flags)) {
            kernels->pop_back();
            return nullptr;
        }
        return k;
    }

private:
    static ToyKernel* self(void* user) { return static_cast<ToyKernel*>(user); }
    static bool supports_cb(ggml_backend_dev_t, const ggml_tensor* node, void* user) {
        ++self(user)->supports_calls;
        return self(user)->supports(node);
    }
    static bool prefer_cb(ggml_backend_dev_t, const ggml_tensor* node, void* user) {
        ++self(user)->prefer_calls;
        return self(user)->prefer(node);
    }
    static int fusion_cb(ggml_backend_dev_t, ggml_cgraph* graph, int index, void* user) {
        ++self(user)->fusion_calls;
        return self(user)->fusion_match(graph, index);
    }
    static ggml_status prepare_cb(ggml_backend_t, ggml_tensor* const* nodes, int n, void** state, size_t* ws, void* user) {
        ++self(user)->prepare_calls;
        return self(user)->prepare(nodes, n, state, ws);
    }
    static ggml_status execute_cb(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n, void* state,
                                  void* user) {
        ToyKernel* k = self(user);
        ++k->execute_calls;
        k->executed_sizes.push_back(n);
        return k->execute ? k->execute(ctx, nodes, n, state) : GGML_STATUS_SUCCESS;
    }
    static void release_cb(void* state, void* user) {
        ++self(user)->release_calls;
        if (self(user)->release) {
            self(user)->release(state);
        }
    }
};

// A device of its own for each test (kernels stay registered on it for good).
inline ggml_backend_dev_t fresh_device(SimulatedDeviceConfig config = {}) {
    static int counter = 0;
    config.name = "Toy" + std::to_string(counter++);
    return make_simulated_device(config);
}

inline bool always(const ggml_tensor*) { return true; }

// A kernel for `op` that supports every node it is offered.
inline ToyKernel toy(const char* name, int op) {
    ToyKernel k;
    k.name     = name;
    k.op       = op;
    k.supports = always;
    return k;
}

} // namespace vx_test
