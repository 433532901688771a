// Back-end queries: device-name tests, the cached CPU answer and the CPU
// thread-count setter.

#include "core/ggml_extend_backend.h"

#include <cctype>
#include <map>
#include <mutex>

#include "core/util.h"

namespace {

std::string lower(const char* text) { return to_lower(text != nullptr ? text : ""); }

// Passes a null back-end on as a null device, so callers need only one test.
ggml_backend_dev_t device_of(ggml_backend_t backend) {
    return backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
}

} // namespace

bool vx_backend_is(ggml_backend_t backend, const std::string& name) {
    ggml_backend_dev_t dev = device_of(backend);
    if (dev == nullptr) {
        return false;
    }
    // A substring match, so "Vulkan" also accepts a numbered device name such as "Vulkan0".
    return lower(ggml_backend_dev_name(dev)).find(lower(name.c_str())) != std::string::npos;
}

bool vx_backend_is_cpu(ggml_backend_t backend) {
    ggml_backend_dev_t dev = device_of(backend);
    if (dev == nullptr) {
        return false;
    }
    static std::mutex                          mutex;
    static std::map<ggml_backend_dev_t, bool>  answers;
    // The map is shared by all callers, so the lock covers both the lookup and the insertion; each
    // device is asked for its type once.
    std::lock_guard<std::mutex>                lock(mutex);
    auto                                       it = answers.find(dev);
    if (it == answers.end()) {
        it = answers.emplace(dev, ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU).first;
    }
    return it->second;
}

bool vx_backend_supports_conv_implicit_gemm(ggml_backend_t backend, bool three_d) {
    if (backend == nullptr) {
        return false;
    }
    // These back-ends qualify whatever three_d says, while CUDA and ROCm below qualify only for
    // three-dimensional convolutions.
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

bool vx_backend_cpu_set_n_threads(ggml_backend_t backend, int n_threads) {
    ggml_backend_dev_t dev = device_of(backend);
    if (dev == nullptr || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) {
        return false;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    // The setter is looked up by name at run time, so this code does not link against the CPU
    // back-end directly. The cast must match the signature registered under that name, since
    // nothing checks it.
    auto set_n_threads = reg != nullptr ? reinterpret_cast<ggml_backend_set_n_threads_t>(
                                              ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"))
                                        : nullptr;
    if (set_n_threads == nullptr) {
        return false;
    }
    // The setter takes the back-end itself, so the count applies to this instance and not to the
    // device.
    set_n_threads(backend, n_threads);
    return true;
}
