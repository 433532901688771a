// CPU kernel of "vx.modulate.v1": y = x + x * scale (+ shift), scale and shift
// broadcasting over x (each of their extents divides x's).
#pragma once

#include "ggml-backend.h"
#include "ggml-ext.h"

namespace vx_cpu {

// Registers "vx.modulate.cpu.v1" for the device.
void register_modulate(ggml_backend_dev_t device);

bool        modulate_supports(ggml_backend_dev_t device, const ggml_tensor* node, void* user);
ggml_status modulate_prepare(ggml_backend_t backend, ggml_tensor* const* nodes, int n_nodes, void** state,
                             size_t* workspace_size, void* user);
ggml_status modulate_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes,
                             void* state, void* user);
void        modulate_destroy(void* state, void* user);

// Per-thread function handed to the CPU parallel procedure; computes the
// rows of the node (whose data is where the output goes) taken by this thread.
void modulate_compute(ggml_tensor* node, int ith, int nth, void* user);

} // namespace vx_cpu
