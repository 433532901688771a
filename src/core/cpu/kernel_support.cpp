// CPU kernel support: hook lookup, byte overlap and step scratch.

#include "core/cpu/kernel_support.h"

#include <new>

namespace vx_cpu {

ggml_ext_cpu_parallel_t cpu_parallel_hook(ggml_backend_t backend) {
    // The conditional has type ggml_backend_dev_t, so this calls the device overload and does not
    // recurse; a null backend ends as a null hook.
    return cpu_parallel_hook(backend != nullptr ? ggml_backend_get_device(backend) : nullptr);
}

ggml_ext_cpu_parallel_t cpu_parallel_hook(ggml_backend_dev_t dev) {
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<ggml_ext_cpu_parallel_t>(ggml_backend_reg_get_proc_address(reg, GGML_EXT_CPU_PARALLEL_PROC));
}

bool bytes_overlap(const ggml_tensor* a, const ggml_tensor* b) {
    if (a == nullptr || b == nullptr || a->data == nullptr || b->data == nullptr) {
        return false;
    }
    const auto* a0 = static_cast<const uint8_t*>(a->data);
    const auto* b0 = static_cast<const uint8_t*>(b->data);
    // Half-open ranges that merely touch do not overlap: 16 bytes at offset 0 and 16 at offset 16
    // fail the second test, 16 < 16.
    return a0 < b0 + ggml_nbytes(b) && b0 < a0 + ggml_nbytes(a);
}

bool overlaps_any_source(const ggml_tensor* node) {
    for (const ggml_tensor* src : node->src) {
        // Empty source slots are null and count as no overlap; a node computed in place on a
        // source counts as one.
        if (bytes_overlap(node, src)) {
            return true;
        }
    }
    return false;
}

bool StepScratch::reserve(const ggml_ext_execution_context* ctx, size_t bytes) {
    ggml_backend_buffer_t workspace = ctx != nullptr ? ctx->workspace : nullptr;
    if (workspace != nullptr && ggml_backend_buffer_get_size(workspace) >= bytes) {
        data_ = static_cast<uint8_t*>(ggml_backend_buffer_get_base(workspace));
        if (data_ != nullptr) {
            return true;
        }
    }
    // Asking for at least one byte leaves null to mean only a failed allocation. The bytes are
    // uninitialised, and a block from an earlier call is freed here.
    owned_.reset(new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1]);
    data_ = owned_.get();
    return data_ != nullptr;
}

} // namespace vx_cpu
