// Host tensors from tensors of the tensor library.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vx {

namespace detail {

template <typename T>
constexpr ggml_type ggml_type_of() {
    static_assert(std::is_same_v<T, float>, "no tensor-library type for this element type");
    return GGML_TYPE_F32;
}

} // namespace detail

// Copies a graph tensor's values to the host. The shape is the tensor's
// extents up to its last non-trivial one (index 0 fastest); a non-contiguous
// tensor is gathered in logical order. Data comes from the tensor's back-end
// buffer (its view source's for a view) or, without a buffer, from its data
// pointer. A null tensor gives an empty tensor; a type mismatch aborts.
template <typename T>
Tensor<T> make_vx_tensor_from_ggml(const ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return {};
    }
    if (tensor->type != detail::ggml_type_of<T>()) {
        GGML_ABORT("ggml tensor type does not match vx::Tensor type");
    }
    const int n_dims = ggml_n_dims(tensor);
    TensorShape shape(static_cast<size_t>(n_dims));
    for (int d = 0; d < n_dims; ++d) {
        shape[d] = tensor->ne[d];
    }
    Tensor<T> result(std::move(shape));
    const size_t nbytes = ggml_nbytes(tensor);
    if (result.numel() == 0 || nbytes == 0) {
        return result;
    }

    const bool contiguous = ggml_is_contiguous(tensor);
    std::vector<uint8_t> gathered;
    void* destination = result.values().data();
    if (!contiguous) {
        gathered.resize(nbytes);
        destination = gathered.data();
    }
    const ggml_backend_buffer_t buffer = tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
    if (buffer != nullptr) {
        ggml_backend_tensor_get(tensor, destination, 0, nbytes);
    } else {
        GGML_ASSERT(tensor->data != nullptr);
        std::memcpy(destination, tensor->data, nbytes);
    }
    if (contiguous) {
        return result;
    }

    T* out            = result.values().data();
    const int64_t ne0 = tensor->ne[0], ne1 = tensor->ne[1], ne2 = tensor->ne[2], ne3 = tensor->ne[3];
    int64_t i         = 0;
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                    const size_t offset = static_cast<size_t>(i0 * tensor->nb[0] + i1 * tensor->nb[1] +
                                                              i2 * tensor->nb[2] + i3 * tensor->nb[3]);
                    std::memcpy(&out[i++], gathered.data() + offset, sizeof(T));
                }
            }
        }
    }
    return result;
}

} // namespace vx
