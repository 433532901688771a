/*
 * Backs the C tensor functions with reference-counted handles that own their elements. On
 * creation, type and shape go through tensor_byte_size, which throws on bad input, and a
 * constructor then picks one typed vx::Tensor for the storage variant and copies the caller's
 * bytes into it. The creation function turns exceptions into a recorded error and a null result,
 * so none crosses the C boundary. A handle lives until vx_tensor_free drops its last reference,
 * which TensorRef also does when it is destroyed or assigned over.
 */
#include "core/tensor_handle.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/api_error.h"

namespace {

constexpr size_t kMaxRank = 8;

// Bytes per element for type codes 1 to 5. The 0 for other codes is what tensor_byte_size takes as
// an invalid type.
uint64_t element_size(int type) {
    switch (type) {
    case 1: return 1;
    case 2: return 4;
    case 3: return 8;
    case 4: return 4;
    case 5: return 8;
    default: return 0;
    }
}

// The storage shape: one element for rank 0, no dimensions when any extent is 0.
vx::TensorShape storage_shape(const vx::TensorShape& shape) {
    if (shape.empty()) {
        return {1};
    }
    for (int64_t extent : shape) {
        if (extent == 0) {
            return {};
        }
    }
    return shape;
}

template <typename T>
void* first_byte(const vx::Tensor<T>& tensor) {
    if (tensor.values().empty()) {
        return nullptr;
    }
    return const_cast<T*>(tensor.values().data());
}

} // namespace

namespace vx::api {

// Validates type and shape together, so code that has called it can rely on a known type, at most
// 8 extents, none negative, and a size that fits 64 bits. Type 4 with shape {2, 3} gives 6 * 4 =
// 24.
uint64_t tensor_byte_size(int type, const TensorShape& shape) {
    if (shape.size() > kMaxRank) {
        throw std::invalid_argument("tensor rank must not exceed 8");
    }
    // Starting at 1 makes a rank 0 shape a single element, matching the {1} that storage_shape
    // returns for it.
    uint64_t count = 1;
    for (int64_t extent : shape) {
        if (extent < 0) {
            throw std::invalid_argument("negative or overflowing tensor dimensions");
        }
        const uint64_t e = static_cast<uint64_t>(extent);
        // Dividing first detects overflow before the product can wrap. Once an extent of 0 has
        // made the count 0 the division is skipped, but later extents are still checked for a
        // negative value.
        if (count != 0 && e > std::numeric_limits<uint64_t>::max() / count) {
            throw std::invalid_argument("negative or overflowing tensor dimensions");
        }
        count *= e;
    }
    const uint64_t size = element_size(type);
    if (size == 0) {
        throw std::invalid_argument("invalid tensor type");
    }
    // Keeps the element count within int64_t as well as the byte count within uint64_t: 2^61
    // elements of 8 bytes would need 2^64 bytes and are refused.
    if (count >= (uint64_t(1) << 63) || count > std::numeric_limits<uint64_t>::max() / size) {
        throw std::invalid_argument("tensor byte size overflow");
    }
    return count * size;
}

vx_tensor_t* allocate_tensor(int type, TensorShape shape) { return new vx_tensor_t(type, std::move(shape)); }

// Takes over a malloc'd block: its bytes are copied into the new handle and the block is freed on
// return, also when validation or allocation throws.
vx_tensor_t* own_tensor(int type, TensorShape shape, void* block) {
    std::unique_ptr<void, decltype(&std::free)> owned(block, &std::free);
    const uint64_t bytes = tensor_byte_size(type, shape);
    return new vx_tensor_t(type, std::move(shape), owned.get(), bytes);
}

// The old reference is dropped before the new one is taken, so a self-move must be skipped: it
// would release the tensor and then lose the pointer.
TensorRef& TensorRef::operator=(TensorRef&& other) noexcept {
    if (this != &other) {
        vx_tensor_free(const_cast<vx_tensor_t*>(tensor_));
        tensor_       = other.tensor_;
        other.tensor_ = nullptr;
    }
    return *this;
}

TensorRef::~TensorRef() { vx_tensor_free(const_cast<vx_tensor_t*>(tensor_)); }

} // namespace vx::api

vx_tensor_t::vx_tensor_t(int type_code, vx::TensorShape tensor_shape)
    : type(type_code), shape(std::move(tensor_shape)) {
    // Runs before any storage is made and throws for unknown types, so the default case below is
    // reached only by type 5.
    byte_size               = vx::api::tensor_byte_size(type, shape);
    // Only the storage gets the adjusted shape; the shape member keeps the caller's extents, which
    // the rank and dim functions report.
    vx::TensorShape storing = storage_shape(shape);
    switch (type) {
    case 1: storage = vx::Tensor<unsigned char>(std::move(storing)); break;
    case 2: storage = vx::Tensor<int>(std::move(storing)); break;
    case 3: storage = vx::Tensor<int64_t>(std::move(storing)); break;
    case 4: storage = vx::Tensor<float>(std::move(storing)); break;
    default: storage = vx::Tensor<double>(std::move(storing)); break;
    }
}

vx_tensor_t::vx_tensor_t(int type_code, vx::TensorShape tensor_shape, const void* data, uint64_t size)
    : vx_tensor_t(type_code, [&]() -> vx::TensorShape {
          // Checked before the storage is made, so that a mismatch costs no allocation.
          if (vx::api::tensor_byte_size(type_code, tensor_shape) != size || (data == nullptr && size != 0)) {
              throw std::invalid_argument("tensor data size does not match type and shape");
          }
          return std::move(tensor_shape);
      }()) {
    // With no bytes to copy, either pointer may be null, so memcpy is not called at all.
    if (size != 0) {
        std::memcpy(bytes(), data, static_cast<size_t>(size));
    }
}

// Writable even through a const handle, and null when the stored tensor has no values.
void* vx_tensor_t::bytes() const {
    return std::visit([](const auto& tensor) { return first_byte(tensor); }, storage);
}

// ---- public functions ------------------------------------------------------------------

namespace {

vx_status_t tensor_required() { return vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "tensor is required"); }

} // namespace

extern "C" vx_tensor_t* vx_tensor_create(int type, uint64_t rank, const int64_t* extents, const void* data,
                                         uint64_t byte_size) {
    vx::api::clear_error();
    // The rank is bounded before extents is read, so a huge rank cannot cause a long read. Rank 0
    // may come with null extents.
    if (rank > kMaxRank || (rank > 0 && extents == nullptr)) {
        vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "invalid tensor shape");
        return nullptr;
    }
    try {
        vx::TensorShape shape(extents, extents + rank);
        if (vx::api::tensor_byte_size(type, shape) != byte_size || (data == nullptr && byte_size != 0)) {
            vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "tensor data size does not match type and shape");
            return nullptr;
        }
        return new vx_tensor_t(type, std::move(shape), data, byte_size);
    } catch (const std::bad_alloc&) {
        vx::api::error(VX_STATUS_OUT_OF_MEMORY, nullptr, "out of memory");
    } catch (const std::exception& e) {
        vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, e.what());
    } catch (...) {
        vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "unexpected exception");
    }
    return nullptr;
}

extern "C" vx_tensor_t* vx_tensor_retain(vx_tensor_t* tensor) {
    if (tensor != nullptr) {
        // Relaxed order is enough because the caller already holds a reference, which keeps the
        // tensor alive during the increment.
        tensor->refcount.fetch_add(1, std::memory_order_relaxed);
    }
    return tensor;
}

extern "C" void vx_tensor_free(vx_tensor_t* tensor) {
    // fetch_sub returns the count before the decrement, so 1 marks the last holder. The
    // acquire-release order makes the other holders' writes visible before the delete.
    if (tensor != nullptr && tensor->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete tensor;
    }
}

extern "C" int vx_tensor_type(const vx_tensor_t* tensor) {
    vx::api::clear_error();
    if (tensor == nullptr) {
        tensor_required();
        return 0;
    }
    return tensor->type;
}

extern "C" uint64_t vx_tensor_rank(const vx_tensor_t* tensor) {
    vx::api::clear_error();
    if (tensor == nullptr) {
        tensor_required();
        return 0;
    }
    return tensor->shape.size();
}

extern "C" uint64_t vx_tensor_byte_size(const vx_tensor_t* tensor) {
    // Clearing the error first lets a caller tell the 0 of an empty tensor from the 0 of a null
    // handle, which leaves an error set.
    vx::api::clear_error();
    if (tensor == nullptr) {
        tensor_required();
        return 0;
    }
    return tensor->byte_size;
}

extern "C" void* vx_tensor_data(const vx_tensor_t* tensor) {
    vx::api::clear_error();
    if (tensor == nullptr) {
        tensor_required();
        return nullptr;
    }
    return tensor->byte_size == 0 ? nullptr : tensor->bytes();
}

extern "C" int64_t vx_tensor_dim(const vx_tensor_t* tensor, uint64_t axis) {
    vx::api::clear_error();
    if (tensor == nullptr) {
        tensor_required();
        return 0;
    }
    if (axis >= tensor->shape.size()) {
        vx::api::error(VX_STATUS_OUT_OF_RANGE, nullptr, "invalid tensor axis");
        return 0;
    }
    return tensor->shape[axis];
}
