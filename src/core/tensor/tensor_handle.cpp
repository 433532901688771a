/*
 * Creates reference-counted tensor handles for the C interface and answers queries about them.
 * Construction goes through tensor_byte_size, which checks rank, extents and type before any
 * storage is made. The elements then live either in a typed variant or in an adopted heap block,
 * and bytes() hides which. Creation and the accessors clear the last error first and report
 * failures through it, while retain and free leave it alone. The handle is deleted when its last
 * reference is dropped, whether by a C caller or by a TensorRef.
 */
#include "core/tensor/tensor_handle.h"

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

// Used both by vx_tensor_create and by tensor_byte_size, whose error text spells the number out
// and must change with it.
constexpr size_t kMaxRank = 8;

// Bytes per element for a type code, with 0 marking an unknown one. The widths must agree with the
// element types that the two constructor switches choose for the same codes.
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
    // Only the storage gets this adjusted shape; the handle keeps the caller's extents. A shape of
    // {2, 0, 3} is stored as {} but still reports three dimensions.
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

// Empty storage answers null explicitly instead of whatever data() would return. The const is cast
// away because the C interface hands out a writable pointer even from a const handle.
template <typename T>
void* first_byte(const vx::Tensor<T>& tensor) {
    if (tensor.values().empty()) {
        return nullptr;
    }
    return const_cast<T*>(tensor.values().data());
}

// The shape, once the data block is known to fit it (checked before any
// storage is made).
vx::TensorShape matching_shape(int type, vx::TensorShape shape, const void* data, uint64_t size) {
    // Type code 4 with shape {2, 3} needs 6 * 4 = 24 bytes, and any other size is refused. Null
    // data is accepted only when the size is 0.
    if (vx::api::tensor_byte_size(type, shape) != size || (data == nullptr && size != 0)) {
        throw std::invalid_argument("tensor data size does not match type and shape");
    }
    return shape;
}

} // namespace

namespace vx::api {

uint64_t tensor_byte_size(int type, const TensorShape& shape) {
    if (shape.size() > kMaxRank) {
        throw std::invalid_argument("tensor rank must not exceed 8");
    }
    // Starting at 1 makes rank 0 a scalar with one element.
    uint64_t count = 1;
    for (int64_t extent : shape) {
        if (extent < 0) {
            throw std::invalid_argument("negative or overflowing tensor dimensions");
        }
        const uint64_t e = static_cast<uint64_t>(extent);
        // Tests by division before multiplying, so the product never wraps. Once an extent of 0
        // has made count 0, the first condition prevents a division by zero and later extents
        // cannot overflow. An overflow ahead of that 0 still throws.
        if (count != 0 && e > std::numeric_limits<uint64_t>::max() / count) {
            throw std::invalid_argument("negative or overflowing tensor dimensions");
        }
        count *= e;
    }
    const uint64_t size = element_size(type);
    if (size == 0) {
        throw std::invalid_argument("invalid tensor type");
    }
    // The element count must also fit a signed 64-bit integer, which the byte limit alone would
    // not ensure for 1-byte elements.
    if (count >= (uint64_t(1) << 63) || count > std::numeric_limits<uint64_t>::max() / size) {
        throw std::invalid_argument("tensor byte size overflow");
    }
    return count * size;
}

vx_tensor_t* allocate_tensor(int type, TensorShape shape) { return new vx_tensor_t(type, std::move(shape)); }

vx_tensor_t* own_tensor(int type, TensorShape shape, void* block) {
    // Ownership is taken before anything can throw, so the block is freed if the allocation of the
    // handle or its constructor fails.
    std::unique_ptr<void, vx_tensor_t::HeapFree> owned(block);
    return new vx_tensor_t(type, std::move(shape), std::move(owned));
}

TensorRef& TensorRef::operator=(TensorRef&& other) noexcept {
    // Without this test, self-assignment would drop the held reference and then set the pointer to
    // null.
    if (this != &other) {
        // The old reference is released before the other's is taken over. No count is raised,
        // because the reference moves and other is left null. The const is cast away because
        // freeing changes the count.
        vx_tensor_free(const_cast<vx_tensor_t*>(tensor_));
        tensor_       = other.tensor_;
        other.tensor_ = nullptr;
    }
    return *this;
}

// A default-constructed or moved-from TensorRef holds null, which vx_tensor_free ignores.
TensorRef::~TensorRef() { vx_tensor_free(const_cast<vx_tensor_t*>(tensor_)); }

} // namespace vx::api

vx_tensor_t::vx_tensor_t(int type_code, vx::TensorShape tensor_shape)
    : type(type_code), shape(std::move(tensor_shape)) {
    // Must come before the storage is made: it throws for a bad type or shape. The default case
    // below is therefore reached only by code 5.
    byte_size               = vx::api::tensor_byte_size(type, shape);
    vx::TensorShape storing = storage_shape(shape);
    switch (type) {
    case 1: storage = vx::Tensor<unsigned char>(std::move(storing)); break;
    case 2: storage = vx::Tensor<int>(std::move(storing)); break;
    case 3: storage = vx::Tensor<int64_t>(std::move(storing)); break;
    case 4: storage = vx::Tensor<float>(std::move(storing)); break;
    default: storage = vx::Tensor<double>(std::move(storing)); break;
    }
}

// matching_shape runs while the arguments of the delegated constructor are evaluated, so a wrong
// size throws before any storage is allocated.
vx_tensor_t::vx_tensor_t(int type_code, vx::TensorShape tensor_shape, const void* data, uint64_t size)
    : vx_tensor_t(type_code, matching_shape(type_code, std::move(tensor_shape), data, size)) {
    // With a size of 0 both pointers may be null, and memcpy must not be given null even for zero
    // bytes.
    if (size != 0) {
        std::memcpy(bytes(), data, static_cast<size_t>(size));
    }
}

vx_tensor_t::vx_tensor_t(int type_code, vx::TensorShape tensor_shape, std::unique_ptr<void, HeapFree> block)
    : type(type_code), shape(std::move(tensor_shape)) {
    byte_size = vx::api::tensor_byte_size(type, shape);
    if (block == nullptr && byte_size != 0) {
        throw std::invalid_argument("tensor data size does not match type and shape");
    }
    // The variant is still set to the alternative matching the type, though it holds no elements,
    // so type and storage agree.
    switch (type) {
    case 1: storage = vx::Tensor<unsigned char>(); break;
    case 2: storage = vx::Tensor<int>(); break;
    case 3: storage = vx::Tensor<int64_t>(); break;
    case 4: storage = vx::Tensor<float>(); break;
    default: storage = vx::Tensor<double>(); break;
    }
    // Until this move the parameter owns the block, so a throw from the checks above frees it.
    heap = std::move(block);
}

void* vx_tensor_t::bytes() const {
    // An adopted block takes precedence over the storage. It may be non-null for a tensor of no
    // bytes, since malloc(0) can return a pointer, and null is answered then too.
    if (heap != nullptr) {
        return byte_size == 0 ? nullptr : heap.get();
    }
    return std::visit([](const auto& tensor) { return first_byte(tensor); }, storage);
}

// ---- public functions ------------------------------------------------------------------

namespace {

// Accessor frame: clears the last error; a null handle sets "tensor is
// required" and gives `none`.
template <typename R, typename Read>
R read_tensor(const vx_tensor_t* tensor, R none, Read&& read) {
    // Clearing first lets a caller tell a genuine 0 from a failure, for instance the rank of a
    // scalar from that of a null handle.
    vx::api::clear_error();
    if (tensor == nullptr) {
        vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "tensor is required");
        return none;
    }
    return read(*tensor);
}

} // namespace

extern "C" vx_tensor_t* vx_tensor_create(int type, uint64_t rank, const int64_t* extents, const void* data,
                                         uint64_t byte_size) {
    vx::api::clear_error();
    // Checked before the extents are turned into a range, so a huge rank never leads to a read
    // past the caller's array. Null extents are fine for rank 0.
    if (rank > kMaxRank || (rank > 0 && extents == nullptr)) {
        vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "invalid tensor shape");
        return nullptr;
    }
    try {
        // Shape, type and size errors arrive as invalid_argument with their text.
        return new vx_tensor_t(type, vx::TensorShape(extents, extents + rank), data, byte_size);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it has to be caught first to keep its own
        // status. No exception may cross into C callers.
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
        // Relaxed order is enough, because the caller already holds a reference that keeps the
        // handle alive.
        tensor->refcount.fetch_add(1, std::memory_order_relaxed);
    }
    return tensor;
}

extern "C" void vx_tensor_free(vx_tensor_t* tensor) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // With two references the first call sees 2 and only the second deletes. The acquire-release
    // order makes other threads' earlier use of the tensor complete before the deletion.
    if (tensor != nullptr && tensor->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete tensor;
    }
}

extern "C" int vx_tensor_type(const vx_tensor_t* tensor) {
    return read_tensor(tensor, 0, [](const vx_tensor_t& t) { return t.type; });
}

extern "C" uint64_t vx_tensor_rank(const vx_tensor_t* tensor) {
    return read_tensor(tensor, uint64_t(0), [](const vx_tensor_t& t) { return uint64_t(t.shape.size()); });
}

extern "C" uint64_t vx_tensor_byte_size(const vx_tensor_t* tensor) {
    return read_tensor(tensor, uint64_t(0), [](const vx_tensor_t& t) { return t.byte_size; });
}

// Null without an error set means a tensor of no bytes. The pointer refers to the handle's own
// memory, so it is valid only while a reference is held.
extern "C" void* vx_tensor_data(const vx_tensor_t* tensor) {
    return read_tensor(tensor, static_cast<void*>(nullptr),
                       [](const vx_tensor_t& t) { return t.byte_size == 0 ? nullptr : t.bytes(); });
}

extern "C" int64_t vx_tensor_dim(const vx_tensor_t* tensor, uint64_t axis) {
    return read_tensor(tensor, int64_t(0), [axis](const vx_tensor_t& t) -> int64_t {
        // The axis is unsigned, so one comparison covers the whole range. A scalar has no valid
        // axis at all.
        if (axis >= t.shape.size()) {
            vx::api::error(VX_STATUS_OUT_OF_RANGE, nullptr, "invalid tensor axis");
            return 0;
        }
        return t.shape[axis];
    });
}
