// CPU kernel of the 2-D unfold (GGML_OP_IM2COL) of F32 images into F16 or F32
// columns, as the unfold-and-product convolutions use it. Each thread of the
// CPU back-end writes whole output rows; the library's own unfold lets every
// thread write a few values of every column in turn, and the threads then
// fight over the same cache lines (most of a 3x3 convolution's unfold time).
#pragma once

#include "ggml-backend.h"
#include "ggml-ext.h"

namespace vx_cpu {

// Registers "vx.im2col.cpu.v1" for the device.
void register_im2col(ggml_backend_dev_t device);

// Whether the kernel takes the node: a 2-D unfold of an F32 image with packed
// rows into packed F16 or F32 columns.
bool        im2col_supports(ggml_backend_dev_t device, const ggml_tensor* node, void* user);
ggml_status im2col_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes, void* state,
                           void* user);

} // namespace vx_cpu
