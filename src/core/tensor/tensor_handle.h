// The public tensor handle: a reference-counted host tensor of one of five
// element types, shared with callers of the C interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <variant>

#include "core/tensor/tensor.h"
#include "veltrix.h"

struct vx_tensor_t {
    std::atomic<int64_t> refcount{1};
    int type           = 0;
    vx::TensorShape shape;
    uint64_t byte_size = 0;
    std::variant<vx::Tensor<unsigned char>, vx::Tensor<int>, vx::Tensor<int64_t>, vx::Tensor<float>,
                 vx::Tensor<double>>
        storage;
    // Elements taken over from the C heap by vx::api::own_tensor; while set,
    // `storage` stays empty and bytes() answers this block.
    struct HeapFree {
        void operator()(void* block) const { std::free(block); }
    };
    std::unique_ptr<void, HeapFree> heap;

    // Zero-filled storage. Throws std::invalid_argument for an invalid type or
    // shape (see vx::api::tensor_byte_size).
    vx_tensor_t(int type, vx::TensorShape shape);
    // Storage holding a copy of byte_size bytes, which must match type and shape.
    vx_tensor_t(int type, vx::TensorShape shape, const void* data, uint64_t byte_size);
    // Takes over `block` (from malloc; null allowed when the byte size is 0)
    // without copying. Throws std::invalid_argument as above, and when the
    // block is null for a nonzero size; the block is freed then.
    vx_tensor_t(int type, vx::TensorShape shape, std::unique_ptr<void, HeapFree> block);

    vx_tensor_t(const vx_tensor_t&)            = delete;
    vx_tensor_t& operator=(const vx_tensor_t&) = delete;

    // First element byte of the storage; null when it holds no element.
    void* bytes() const;
};

namespace vx::api {

// Bytes of a tensor of that type code and shape; throws std::invalid_argument
// for more than 8 extents, a negative or overflowing element count, a type
// code outside 1..5 or a byte count beyond 64 bits.
uint64_t tensor_byte_size(int type, const TensorShape& shape);

// New handle (one reference, owned by the caller) with zero-filled storage.
vx_tensor_t* allocate_tensor(int type, TensorShape shape);

// New handle that takes over `block` (from malloc; null allowed when the byte
// size is 0) as its element storage, without copying. The block is freed on
// every failure, also when this throws.
vx_tensor_t* own_tensor(int type, TensorShape shape, void* block);

// Holds one reference of a handle and drops it when destroyed.
class TensorRef {
public:
    TensorRef() = default;
    explicit TensorRef(const vx_tensor_t* tensor) : tensor_(tensor) {}
    TensorRef(TensorRef&& other) noexcept : tensor_(other.tensor_) { other.tensor_ = nullptr; }
    TensorRef& operator=(TensorRef&& other) noexcept;
    TensorRef(const TensorRef&)            = delete;
    TensorRef& operator=(const TensorRef&) = delete;
    ~TensorRef();

    const vx_tensor_t* get() const { return tensor_; }

private:
    const vx_tensor_t* tensor_ = nullptr;
};

} // namespace vx::api
