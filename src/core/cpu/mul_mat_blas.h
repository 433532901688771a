// CPU kernel of large matrix products (GGML_OP_MUL_MAT): every thread of the
// CPU back-end computes tiles of the result, with the packed product of
// core/cpu/product_packed.h on AVX2 and a single-threaded OpenBLAS product
// otherwise (weights of other types widened to F32 by the thread that uses
// them, a panel of rows at a time).
#pragma once

#include "ggml-backend.h"
#include "ggml-ext.h"

namespace vx_cpu {

// Registers "vx.mul_mat_blas.cpu.v1" for the device.
void register_mul_mat_blas(ggml_backend_dev_t device);

// Whether the kernel takes the product: F32 result and F32 activations with
// packed rows, weights of an F32-convertible type listed in the kernel, and
// every extent large enough for the packed product to pay off.
bool        mul_mat_blas_supports(ggml_backend_dev_t device, const ggml_tensor* node, void* user);
ggml_status mul_mat_blas_prepare(ggml_backend_t backend, ggml_tensor* const* nodes, int n_nodes, void** state,
                                 size_t* workspace_size, void* user);
ggml_status mul_mat_blas_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes,
                                 void* state, void* user);

} // namespace vx_cpu
