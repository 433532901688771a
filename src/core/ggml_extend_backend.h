// Questions about a tensor-library back-end that graph helpers, probes and the
// back-end manager ask before choosing a construction. They read only the
// back-end and device interfaces; only the thread-count setter changes anything.
#pragma once

#include "ggml-backend.h"

#include <string>

// Whether the back-end's device name contains `name`, both lower-cased; an
// empty name matches every device, a null back-end none.
bool vx_backend_is(ggml_backend_t backend, const std::string& name);

// Whether the back-end's device is of the CPU type (answers are cached per device).
bool vx_backend_is_cpu(ggml_backend_t backend);

// Whether the back-end runs convolutions as implicit GEMM.
bool vx_backend_supports_conv_implicit_gemm(ggml_backend_t backend, bool three_d);

// Matrix-multiply-accumulate flash attention of CUDA and HIP back-ends; this
// system has neither, so both answer false.
bool vx_backend_supports_cuda_mma(ggml_backend_t backend);
bool vx_backend_supports_hip_mma(ggml_backend_t backend);

// Applies a thread count to a CPU back-end through its registry; false when
// the back-end is not a CPU back-end or offers no setter.
bool vx_backend_cpu_set_n_threads(ggml_backend_t backend, int n_threads);
