// Metal kernels of "vx.linear_i8.v1" and "vx.quantize_i8_convrot.v1". The GPU
// code is kept as two embedded shader sources (int8_shaders.cpp) that the
// Metal back-end compiles when the kernels are registered; the arithmetic is
// the one of the CPU kernels (group rotation, quantisation, packed rows,
// epilogue).
//
// This build links no Metal framework: registration looks for the Metal
// back-end's hooks, finds no Metal device and registers nothing.
#pragma once

#include "ggml-backend.h"
#include "ggml-ext.h"

#include <cstdint>

namespace vx_metal {

// Parameter blocks passed to the GPU as bytes.
struct QuantParams {
    uint32_t k;            // row length K
    uint32_t rows;         // R
    uint32_t group;        // rotation group
    uint32_t unused;       // 0
    uint64_t scale_offset; // byte offset of the row scales in the quantised output, K * round_up(R, 4)
};

struct MatParams {
    uint32_t k;
    uint32_t n;     // output channels
    uint32_t rows;  // R
    uint32_t flags; // bit 0: weight scales present, bit 1: bias present
};

static_assert(sizeof(QuantParams) == 24, "GPU parameter block layout");
static_assert(sizeof(MatParams) == 16, "GPU parameter block layout");

// Procedures the Metal back-end's registry offers to kernels.
constexpr const char* kDeviceHook = "ggml_ext_metal_device_v1";
constexpr const char* kBufferHook = "ggml_ext_metal_buffer_v1";
constexpr const char* kSubmitHook = "ggml_ext_metal_submit_v1";

// Whether the GPU kernels can take the node: the describe function accepts
// it and its extents fit the GPU's 32-bit indexing.
bool supports_i8(ggml_backend_dev_t device, const ggml_tensor* node, void* user);
bool supports_convrot(ggml_backend_dev_t device, const ggml_tensor* node, void* user);

// Workspace of one step: the redirected output when it may alias an input,
// the rotated rows when the group exceeds 1, and the packed quantised rows
// of a linear node's F32 input, each region rounded up to 256 bytes.
ggml_status prepare(ggml_backend_t backend, ggml_tensor* const* nodes, int n_nodes, void** state,
                    size_t* workspace_size, void* user);

} // namespace vx_metal

// Embedded shader sources: rotate, quantise and SIMD-group multiply; and the
// multiply built on the system's tensor operations.
extern const char* const vx_metal_i8_source;
extern const char* const vx_metal_i8_mpp_source;

// Registers the Metal int8 kernels for the device when its registry offers
// the Metal hooks and it has a capable Metal device; otherwise nothing.
void vx_ggml_register_metal_i8(ggml_backend_dev_t device);
