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
// Installs (or, with a null callback, removes) the function a CPU back-end
// asks between the nodes of a graph whether to stop; false when the back-end
// is not a CPU back-end or offers no setter.
bool vx_backend_cpu_set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void* data);

// ---- back-end names, device resolution and system information -----------------------

#include <vector>

void               vx_backend_load_all_once();
std::string        trim_copy(const std::string& text);
std::vector<std::string> split_copy(const std::string& text, char sep);
// Devices of one back-end text joined by '&', trimmed, empty pieces dropped.
std::vector<std::string> split_device_list(const std::string& text);
bool               is_default_backend_token(const std::string& name);
bool               is_disk_backend_token(const std::string& name);
std::string        resolve_first_device_by_type(enum ggml_backend_dev_type type);
std::string        get_default_backend_name();
ggml_backend_dev_t resolve_first_device_by_registry_name(const std::string& name);
ggml_backend_dev_t resolve_device_by_name(const std::string& name);
// Canonical device name for a user's name; empty when nothing matches.
std::string        vx_backend_resolve_name(const std::string& name);
// Owned by the caller; the program's kernels are not registered on it.
ggml_backend_t     init_named_backend(const std::string& name);
// A CPU back-end with the program's kernels registered, or null.
ggml_backend_t     vx_backend_cpu_init();
// Remote compute servers, comma-separated. The link is unauthenticated: only
// the operator's command line or configuration may name servers.
bool               add_rpc_devices(const std::string& servers);
void               vx_backend_set_buffer_cache_enabled(ggml_backend_t backend, bool enabled);
void               vx_backend_clear_buffer_cache(ggml_backend_t backend);
extern "C" const char* vx_get_system_info(void);
extern "C" bool        vx_add_rpc_servers(const char* servers);

// Reads `size` bytes at byte `offset` of a back-end tensor into `data`; GPU
// back-ends with an asynchronous path copy asynchronously and then wait.
void  ggml_ext_backend_tensor_get_and_sync(ggml_backend_t backend, const ggml_tensor* tensor, void* data,
                                           size_t offset, size_t size);
// Element 0 of a back-end tensor of type F32, F16, BF16 or I32 as a float;
// any other type aborts.
float ggml_ext_backend_tensor_get_f32(const ggml_tensor* tensor);

// Sets the element at flat index i (logical order, also for views) to value,
// converted to the element type (F32, F16, BF16, I8, I16, I32; integers
// truncate toward zero); any other type aborts. Host data is written in
// place, other tensors through their back-end buffer.
void  ggml_ext_im_set_f32_1d(const ggml_tensor* tensor, int i, float value);
