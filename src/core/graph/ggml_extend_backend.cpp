// Back-end queries: device-name tests, the cached CPU answer and the CPU
// thread-count setter; the element writer that converts to any plain type.

#include "core/graph/ggml_extend_backend.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "core/text/arg_parse.h"
#include "core/util.h"

namespace {

// A null name becomes an empty one, since building a std::string from null is undefined.
std::string lower(const char* text) { return to_lower(text != nullptr ? text : ""); }

ggml_backend_dev_t device_of(ggml_backend_t backend) {
    return backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
}

} // namespace

// Being a substring test, "cuda" matches a device called "CUDA0" whatever its index.
bool vx_backend_is(ggml_backend_t backend, const std::string& name) {
    ggml_backend_dev_t dev = device_of(backend);
    if (dev == nullptr) {
        return false;
    }
    return lower(ggml_backend_dev_name(dev)).find(lower(name.c_str())) != std::string::npos;
}

bool vx_backend_is_cpu(ggml_backend_t backend) {
    ggml_backend_dev_t dev = device_of(backend);
    if (dev == nullptr) {
        return false;
    }
    // The map is shared by all threads, so both lookup and insertion happen under the lock. Null
    // back-ends return before this point and never become a key.
    static std::mutex                          mutex;
    static std::map<ggml_backend_dev_t, bool>  answers;
    std::lock_guard<std::mutex>                lock(mutex);
    auto                                       it = answers.find(dev);
    if (it == answers.end()) {
        it = answers.emplace(dev, ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU).first;
    }
    return it->second;
}

// Vulkan and MUSA answer true for 2-D and 3-D alike, CUDA and ROCm for 3-D only; any other device
// gets false.
bool vx_backend_supports_conv_implicit_gemm(ggml_backend_t backend, bool three_d) {
    if (backend == nullptr) {
        return false;
    }
    if (vx_backend_is(backend, "Vulkan") || vx_backend_is(backend, "MUSA")) {
        return true;
    }
    return three_d && (vx_backend_is(backend, "CUDA") || vx_backend_is(backend, "ROCm"));
}

bool vx_backend_supports_cuda_mma(ggml_backend_t) {
    return false;
}

bool vx_backend_supports_hip_mma(ggml_backend_t) {
    return false;
}

namespace {

// A function the CPU back-end's registry offers under `name`; null for any
// other back-end or an unknown name.
void* cpu_proc_address(ggml_backend_t backend, const char* name) {
    ggml_backend_dev_t dev = device_of(backend);
    if (dev == nullptr || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) {
        return nullptr;
    }
    // Looking the function up by name at run time avoids linking against the CPU back-end's own
    // symbols. The caller must cast the result to the exact signature that belongs to the name.
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return reg != nullptr ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

} // namespace

// False means that nothing was changed.
bool vx_backend_cpu_set_n_threads(ggml_backend_t backend, int n_threads) {
    auto set_n_threads =
        reinterpret_cast<ggml_backend_set_n_threads_t>(cpu_proc_address(backend, "ggml_backend_set_n_threads"));
    if (set_n_threads == nullptr) {
        return false;
    }
    set_n_threads(backend, n_threads);
    return true;
}

// The back-end keeps both pointers and uses them during later computations, so the callback and
// its data must stay valid until they are replaced or removed. A callback that returns true stops
// the graph.
bool vx_backend_cpu_set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void* data) {
    auto set_abort = reinterpret_cast<ggml_backend_set_abort_callback_t>(
        cpu_proc_address(backend, "ggml_backend_set_abort_callback"));
    if (set_abort == nullptr) {
        return false;
    }
    set_abort(backend, callback, data);
    return true;
}

// ---- element writes -------------------------------------------------------------------

void ggml_ext_im_set_f32_1d(const ggml_tensor* tensor, int i, float value) {
    size_t offset;
    // Packed elements sit at i times the element size. In other tensors, rows may have gaps or
    // axes may be swapped, so the index is split into coordinates and each is multiplied by its
    // stride. For an F32 view of shape [4, 3] with 32-byte rows, i = 6 is (2, 1), at byte 2·4 +
    // 1·32 = 40 rather than 24.
    if (ggml_is_contiguous(tensor)) {
        offset = static_cast<size_t>(i) * tensor->nb[0];
    } else {
        int64_t i0, i1, i2, i3;
        ggml_unravel_index(tensor, i, &i0, &i1, &i2, &i3);
        offset = static_cast<size_t>(i0 * tensor->nb[0] + i1 * tensor->nb[1] + i2 * tensor->nb[2] +
                                     i3 * tensor->nb[3]);
    }

    // Integer targets truncate toward zero and saturate (NaN gives 0).
    union {
        float       f32;
        ggml_fp16_t f16;
        ggml_bf16_t bf16;
        int8_t      i8;
        int16_t     i16;
        int32_t     i32;
    } bytes;
    // Every union member starts at the same address, so the first `size` bytes are the converted
    // value whichever case ran.
    size_t size = 0;
    switch (tensor->type) {
        case GGML_TYPE_F32:
            bytes.f32 = value;
            size      = sizeof(float);
            break;
        case GGML_TYPE_F16:
            bytes.f16 = ggml_fp32_to_fp16(value);
            size      = sizeof(ggml_fp16_t);
            break;
        case GGML_TYPE_BF16:
            bytes.bf16 = ggml_fp32_to_bf16(value);
            size       = sizeof(ggml_bf16_t);
            break;
        case GGML_TYPE_I8:
            bytes.i8 = static_cast<int8_t>(saturating_trunc_int32(value));
            size     = sizeof(int8_t);
            break;
        case GGML_TYPE_I16:
            bytes.i16 = static_cast<int16_t>(saturating_trunc_int32(value));
            size      = sizeof(int16_t);
            break;
        case GGML_TYPE_I32:
            bytes.i32 = saturating_trunc_int32(value);
            size      = sizeof(int32_t);
            break;
        default:
            // Block-quantised types also end here: their elements are packed in groups and cannot
            // be written one at a time.
            GGML_ABORT("fatal error");
    }

    // A view has no storage of its own, so its source's buffer decides how the bytes are written.
    const ggml_backend_buffer_t buffer = tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
    // Data without a buffer is ordinary memory owned by the context or the caller and can be
    // written directly. A view's data pointer already includes its start, so only the offset
    // within the view is added.
    if (tensor->data != nullptr && (buffer == nullptr || ggml_backend_buffer_is_host(buffer))) {
        std::memcpy(static_cast<char*>(tensor->data) + offset, &bytes, size);
    } else {
        // The const is cast away for the library's signature; the write changes the element's
        // bytes, not the tensor's description.
        ggml_backend_tensor_set(const_cast<ggml_tensor*>(tensor), &bytes, offset, size);
    }
}
