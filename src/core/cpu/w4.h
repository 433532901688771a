// CPU kernel of "vx.linear_w4_convrot.v1": a linear layer with 4-bit weights
// (two per byte, element 2i in the low nibble) over activations already
// rotated and quantised to packed int8 rows. Kind 1 scales signed 4-bit
// values per channel; kind 2 maps unsigned 4-bit values through a 16-entry
// codebook with a channel scale and an F8 E4M3 scale per 16 weights.
#pragma once

#include "core/graph/ggml_extensions.h"
#include "core/cpu/kernel_bodies.h"
#include "ggml-backend.h"
#include "ggml-ext.h"

#include <atomic>

namespace vx_cpu {

struct W4Job {
    VXW4Operation     op;
    float*            out  = nullptr; // R rows of N values
    int64_t           rows = 0;       // R
    const Bodies*     bodies = nullptr;
    std::atomic<bool> out_of_memory{false}; // a thread could not get its scratch
};

// Registers "vx.linear_w4_convrot.cpu.v1" for the device.
void register_w4(ggml_backend_dev_t device);

bool        w4_supports(ggml_backend_dev_t device, const ggml_tensor* node, void* user);
ggml_status w4_prepare(ggml_backend_t backend, ggml_tensor* const* nodes, int n_nodes, void** state,
                       size_t* workspace_size, void* user);
ggml_status w4_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes, void* state,
                       void* user);

// Per-thread function handed to the CPU parallel procedure (job: a W4Job).
void multiply_w4(ggml_tensor* node, int ith, int nth, void* job);

} // namespace vx_cpu
