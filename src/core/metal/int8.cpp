// Metal int8 kernels: node checks, workspace sizes and registration. The
// encoding of the GPU passes needs the Metal framework, which this build does
// not have; registration therefore stops once it has looked for the hooks.

#include "core/metal/int8.h"

#include "core/graph/ggml_extensions.h"

namespace vx_metal {

namespace {

constexpr int64_t kInt32Max = 2147483647;   // 2^31 - 1
constexpr int64_t kPow32    = int64_t(1) << 32;

int64_t round_up(int64_t v, int64_t to) {
    return (v + to - 1) / to * to;
}

} // namespace

bool supports_i8(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    VXI8Operation op;
    if (!vx_ggml_i8_describe(node, &op)) {
        return false;
    }
    const int64_t rows = ggml_nrows(node);
    const int64_t k    = op.weight->ne[0];
    return node->ne[0] <= kInt32Max && rows <= kInt32Max && k <= kInt32Max && ggml_nrows(op.weight) <= kInt32Max &&
           k * rows < kPow32;
}

bool supports_convrot(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    if (!vx_ggml_convrot_describe(node, nullptr)) {
        return false;
    }
    const ggml_tensor* input = node->src[0];
    return input->ne[0] <= kInt32Max && ggml_nrows(input) <= kInt32Max && ggml_nelements(input) < kPow32;
}

ggml_status prepare(ggml_backend_t, ggml_tensor* const* nodes, int n_nodes, void**, size_t* workspace_size, void*) {
    const ggml_tensor* node = n_nodes > 0 ? nodes[0] : nullptr;
    const ggml_tensor* activation = nullptr;
    int32_t            group      = 0;
    bool               linear     = false;
    VXI8Operation      op;
    if (vx_ggml_i8_describe(node, &op)) {
        activation = op.input;
        group      = op.group;
        linear     = true;
    } else if (vx_ggml_convrot_describe(node, &group)) {
        activation = node->src[0];
    } else {
        return GGML_STATUS_FAILED;
    }
    const int64_t rows  = linear ? ggml_nrows(node) : ggml_nrows(activation);
    const int64_t k     = activation->ne[0];
    const int64_t alias = vx_ggml_modulate_workspace_size(node) != 0 ? static_cast<int64_t>(ggml_nbytes(node)) : 0;
    int64_t       size  = round_up(alias, 256);
    if (activation->type == GGML_TYPE_F32) {
        if (group > 1) {
            size += round_up(static_cast<int64_t>(ggml_nbytes(activation)), 256);
        }
        if (linear) {
            size += round_up(4 * rows + k * round_up(rows, 4), 256);
        }
    }
    *workspace_size = static_cast<size_t>(size);
    return GGML_STATUS_SUCCESS;
}

} // namespace vx_metal

void vx_ggml_register_metal_i8(ggml_backend_dev_t device) {
    ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    if (reg == nullptr) {
        return;
    }
    if (ggml_backend_reg_get_proc_address(reg, vx_metal::kDeviceHook) == nullptr ||
        ggml_backend_reg_get_proc_address(reg, vx_metal::kBufferHook) == nullptr ||
        ggml_backend_reg_get_proc_address(reg, vx_metal::kSubmitHook) == nullptr) {
        return;
    }
    // A registry offering the hooks belongs to the Metal back-end. Compiling
    // the shader sources into pipelines needs the Metal framework, which this
    // build lacks, so no Metal device is usable: the device's int8 nodes stay
    // unsupported and graphs take their plain constructions.
}
