// CPU kernels of "vx.linear_i8.v1" (linear layer with 8-bit weights) and
// "vx.quantize_i8_convrot.v1" (group rotation and 8-bit quantisation of F32
// rows into packed rows: the quantised bytes, zero rows up to a multiple of
// four, then one F32 scale per row).
#pragma once

#include "core/graph/ggml_extensions.h"
#include "core/cpu/kernel_bodies.h"
#include "ggml-backend.h"
#include "ggml-ext.h"

namespace vx_cpu {

// Work shared by the threads of one step.
struct I8Job {
    VXI8Operation op;
    int64_t       rows      = 0;       // R
    int64_t       k         = 0;       // values per row
    int32_t       group     = 0;       // rotation group of the quantisation (0: none)
    const float*  source    = nullptr; // F32 rows to quantise
    int8_t*       quantized = nullptr; // quantised rows (written by quantize, read by multiply)
    float*        scales    = nullptr; // row scales
    float*        out       = nullptr; // R rows of N values
    const Bodies* bodies    = nullptr;
};

// Registers "vx.linear_i8.cpu.v1" and "vx.quantize_i8_convrot.cpu.v1" for the device.
void register_i8(ggml_backend_dev_t device);

bool        i8_supports(ggml_backend_dev_t device, const ggml_tensor* node, void* user);
ggml_status i8_prepare(ggml_backend_t backend, ggml_tensor* const* nodes, int n_nodes, void** state,
                       size_t* workspace_size, void* user);
ggml_status i8_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes, void* state,
                       void* user);

bool        convrot_supports(ggml_backend_dev_t device, const ggml_tensor* node, void* user);
ggml_status convrot_prepare(ggml_backend_t backend, ggml_tensor* const* nodes, int n_nodes, void** state,
                            size_t* workspace_size, void* user);
ggml_status convrot_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes,
                            void* state, void* user);

// Release callback of kernels that keep no state.
void destroy(void* state, void* user);

// Per-thread functions handed to the CPU parallel procedure (job: an I8Job).
void quantize(ggml_tensor* node, int ith, int nth, void* job);
void multiply(ggml_tensor* node, int ith, int nth, void* job);

} // namespace vx_cpu
