// The host tensor: a dense array of elements with its shape, dimension 0
// varying fastest (the tensor library's ne[] order). Including this header
// also brings the tensor's arithmetic and shape operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/rng.h"
#include "core/tensor/tensor_index.h"

namespace vx {

// Owns its elements in one flat vector, and copying a tensor copies them all. The constructors and
// resize() keep the element count equal to the product of the extents, which the offset arithmetic
// relies on.
template <typename T>
class Tensor {
public:
    Tensor() = default;

    // Elements start at zero, because the vector's resize value-initialises them. Packing code
    // depends on this for its padding.
    explicit Tensor(TensorShape shape) {
        const int64_t count = tensor_numel(shape);
        data_.resize(static_cast<size_t>(count));
        shape_ = std::move(shape);
    }

    // Takes over both arguments, then checks the members, since the parameters are already moved
    // from. A mismatch raises, so no tensor with the wrong count comes into being.
    Tensor(TensorShape shape, std::vector<T> data) : data_(std::move(data)), shape_(std::move(shape)) {
        const int64_t count = tensor_numel(shape_);
        if (static_cast<int64_t>(data_.size()) != count) {
            tensor_throw_invalid_argument("Tensor data size does not match shape: data.size()=" +
                                          std::to_string(data_.size()) + ", shape=" + tensor_shape_to_string(shape_) +
                                          ", numel=" + std::to_string(count));
        }
    }

    Tensor(const Tensor&)            = default;
    Tensor& operator=(const Tensor&) = default;

    // Clears the source explicitly, so that it ends as an empty tensor whose data and shape agree.
    Tensor(Tensor&& other) noexcept : data_(std::move(other.data_)), shape_(std::move(other.shape_)) {
        other.data_.clear();
        other.shape_.clear();
    }

    Tensor& operator=(Tensor&& other) noexcept {
        // Without this test, a self-move would end in the clear() calls and lose the contents.
        if (this != &other) {
            data_  = std::move(other.data_);
            shape_ = std::move(other.shape_);
            other.data_.clear();
            other.shape_.clear();
        }
        return *this;
    }

    const TensorShape& shape() const { return shape_; }
    int64_t dim() const { return static_cast<int64_t>(shape_.size()); }
    // Counts the stored elements and does not multiply the extents, so it costs nothing to call in
    // a loop.
    int64_t numel() const { return static_cast<int64_t>(data_.size()); }
    bool empty() const { return data_.empty(); }
    // Gives direct write access to the elements. Changing the vector's length through it would
    // break the match with the shape; use resize() for that.
    std::vector<T>& values() { return data_; }
    const std::vector<T>& values() const { return data_; }

    // Adds up coordinate times stride, the stride growing by each extent passed. In shape [4, 3,
    // 2] the coordinate (1, 2, 1) gives 1 + 2 * 4 + 1 * 12 = 21. Every coordinate is
    // range-checked, which makes this a poor fit for inner loops.
    int64_t offset_of(const std::vector<int64_t>& coord) const {
        if (coord.size() != shape_.size()) {
            tensor_throw_invalid_argument("Tensor index rank mismatch: coord_rank=" + std::to_string(coord.size()) +
                                          ", shape=" + tensor_shape_to_string(shape_));
        }
        int64_t offset     = 0;
        int64_t multiplier = 1;
        for (size_t i = 0; i < shape_.size(); ++i) {
            if (coord[i] < 0 || coord[i] >= shape_[i]) {
                tensor_throw_invalid_argument("Tensor index out of range: shape=" + tensor_shape_to_string(shape_));
            }
            offset += coord[i] * multiplier;
            multiplier *= shape_[i];
        }
        return offset;
    }

    static Tensor full(TensorShape shape, const T& value) {
        Tensor tensor(std::move(shape));
        tensor.fill_(value);
        return tensor;
    }

    Tensor& fill_(const T& value) {
        // A copy, so that filling with one of the tensor's own elements is safe.
        const T v = value;
        T* out    = data_.data();
        // Captures the pointer and the value by copy; the ranges write separate elements and share
        // nothing else.
        parallel_for(0, numel(), 65536, [out, v](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                out[i] = v;
            }
        });
        return *this;
    }

    static Tensor from_vector(std::vector<T> data) {
        // Read before the vector is moved into the constructor call, where its size could no
        // longer be relied on.
        const int64_t count = static_cast<int64_t>(data.size());
        return Tensor(TensorShape{count}, std::move(data));
    }

    // Draws all values in one call and stores them in drawing order, so dimension 0 varies first.
    // Two shapes with the same element count get the same sequence from equally seeded generators.
    // The constructor raises if the generator returns a different number.
    static Tensor randn(TensorShape shape, const std::shared_ptr<RNG>& rng) {
        if (!rng) {
            tensor_throw_invalid_argument("Tensor randn requires a valid RNG");
        }
        const int64_t count = tensor_numel(shape);
        return Tensor(std::move(shape), rng->randn(static_cast<uint32_t>(count)));
    }

    // Only the shape of `like` is used, never its values.
    static Tensor randn_like(const Tensor& like, const std::shared_ptr<RNG>& rng) { return randn(like.shape(), rng); }

    // Replaces the shape and resizes the data to its element count: values keep
    // their flat positions, new positions are zero, surplus values are dropped.
    // A negative extent raises and leaves the tensor as it was.
    void resize(TensorShape shape) {
        const int64_t count = tensor_numel(shape);
        data_.resize(static_cast<size_t>(count));
        shape_ = std::move(shape);
    }

    // Shape operations (tensor_shape_ops.h).
    Tensor& reshape_(TensorShape shape);
    Tensor reshape(TensorShape shape) const;
    Tensor& squeeze_(size_t dim);
    Tensor& unsqueeze_(size_t dim);
    Tensor permute(const std::vector<size_t>& dims) const;

    // Sets every element where the (broadcast) mask is non-zero (tensor_arith.h).
    Tensor& masked_fill_(const Tensor<unsigned char>& mask, const T& value);

private:
    // Flat storage, with dimension 0 of shape_ varying fastest.
    std::vector<T> data_;
    TensorShape shape_;
};

// Demands the same rank and the same extents, with no broadcasting: [3] and [3, 1] do not match
// although both hold three elements.
template <typename T>
void tensor_check_same_shape(const Tensor<T>& lhs, const Tensor<T>& rhs) {
    if (lhs.shape() != rhs.shape()) {
        tensor_throw_invalid_argument("Tensor shapes must match: lhs_shape=" + tensor_shape_to_string(lhs.shape()) +
                                      ", rhs_shape=" + tensor_shape_to_string(rhs.shape()));
    }
}

inline Tensor<float> randn_like(const Tensor<float>& like, const std::shared_ptr<RNG>& rng) {
    return Tensor<float>::randn_like(like, rng);
}

} // namespace vx

#include "core/tensor/tensor_arith.h"
#include "core/tensor/tensor_shape_ops.h"
