// Shape operations of host tensors: reshaping, squeezing and unsqueezing edit
// only the shape; permuting moves the elements into the new flat order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/tensor.h"

namespace vx {

// Keeps the shape in agreement with the stored elements, which lie flat with dimension 0 fastest.
// reshape_ compares element counts, while squeeze_ and unsqueeze_ drop or insert an extent of 1,
// which leaves the product unchanged. These three check first and edit shape_ last, so a refused
// call leaves the tensor as it was. reshape runs reshape_ on a copy, and permute fills a new
// tensor by walking the old elements with reordered strides.
template <typename T>
Tensor<T>& Tensor<T>::reshape_(TensorShape shape) {
    const int64_t count = tensor_numel(shape);
    if (count != numel()) {
        tensor_throw_invalid_argument("Tensor reshape changes element count: from shape=" + tensor_shape_to_string(shape_) +
                                      " (numel=" + std::to_string(numel()) + ") to shape=" +
                                      tensor_shape_to_string(shape) + " (numel=" + std::to_string(count) + ")");
    }
    shape_ = std::move(shape);
    return *this;
}

template <typename T>
Tensor<T> Tensor<T>::reshape(TensorShape shape) const {
    Tensor copy = *this;
    copy.reshape_(std::move(shape));
    return copy;
}

// Removing the only dimension would leave a shape without dimensions over one
// element, which no tensor may hold; it is refused like an index out of range.
template <typename T>
Tensor<T>& Tensor<T>::squeeze_(size_t dim) {
    // The range test must come first, as the next check reads shape_[dim]. Squeezing dimension 1
    // of [3, 1, 4] gives [3, 4].
    if (dim >= shape_.size() || shape_.size() == 1) {
        tensor_throw_invalid_argument("Tensor squeeze dimension out of range: dim=" + std::to_string(dim) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    if (shape_[dim] != 1) {
        tensor_throw_invalid_argument("Tensor squeeze requires dimension size 1: dim=" + std::to_string(dim) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    shape_.erase(shape_.begin() + static_cast<std::ptrdiff_t>(dim));
    return *this;
}

// A tensor without dimensions holds no element, so [1] over it would be a
// lie; it is refused like an index out of range.
template <typename T>
Tensor<T>& Tensor<T>::unsqueeze_(size_t dim) {
    // dim may equal the rank, which appends: [3, 4] with dim 2 becomes [3, 4, 1].
    if (dim > shape_.size() || shape_.empty()) {
        tensor_throw_invalid_argument("Tensor unsqueeze dimension out of range: dim=" + std::to_string(dim) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    shape_.insert(shape_.begin() + static_cast<std::ptrdiff_t>(dim), 1);
    return *this;
}

// Dimension i of the result is dimension dims[i] of this tensor.
template <typename T>
Tensor<T> Tensor<T>::permute(const std::vector<size_t>& dims) const {
    const size_t rank = shape_.size();
    if (dims.size() != rank) {
        tensor_throw_invalid_argument("Tensor permute requires one dimension index per axis: tensor_shape=" +
                                      tensor_shape_to_string(shape_) + ", dims_size=" + std::to_string(dims.size()));
    }
    // With exactly rank entries, all in range and none repeated, every dimension is named once, so
    // no separate test for a left-out one is needed.
    std::vector<bool> named(rank, false);
    for (size_t d : dims) {
        if (d >= rank || named[d]) {
            tensor_throw_invalid_argument("Tensor permute dimensions must be a valid permutation: tensor_shape=" +
                                          tensor_shape_to_string(shape_));
        }
        named[d] = true;
    }

    TensorShape new_shape(rank);
    for (size_t i = 0; i < rank; ++i) {
        new_shape[i] = shape_[dims[i]];
    }
    Tensor result(new_shape);
    // Returning here also keeps extents of 0 away from tensor_unravel_index, which raises on them.
    if (result.empty()) {
        return result;
    }

    // Shape [2, 3] with dims {1, 0} gives new_shape [3, 2], strides [1, 2] and permuted [2, 1], so
    // the output reads source offsets 0, 2, 4, 1, 3, 5.
    const std::vector<int64_t> strides = tensor_contiguous_strides(shape_);
    std::vector<int64_t> permuted(rank);
    for (size_t i = 0; i < rank; ++i) {
        permuted[i] = strides[dims[i]];
    }
    const T* in = data_.data();
    T* out      = result.data_.data();
    // Each part works out its own starting coordinate and source offset, so parts share only data
    // they read and write separate ranges of out.
    parallel_for(0, result.numel(), 65536, [&](int64_t begin, int64_t end) {
        std::vector<int64_t> coord = tensor_unravel_index(begin, new_shape);
        int64_t src                = 0;
        for (size_t d = 0; d < rank; ++d) {
            src += coord[d] * permuted[d];
        }
        for (int64_t i = begin; i < end; ++i) {
            out[i] = in[src];
            for (size_t d = 0; d < rank; ++d) {
                src += permuted[d];
                if (++coord[d] < new_shape[d]) {
                    break;
                }
                // A finished dimension takes back its whole span before the next one advances. In
                // the example, offset 4 steps to 6, drops to 0 and then moves to 1.
                src -= new_shape[d] * permuted[d];
                coord[d] = 0;
            }
        }
    });
    return result;
}

} // namespace vx
