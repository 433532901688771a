// Shapes and flat indices of host tensors: element counts, shape texts, index
// unravelling, contiguous strides and the one error path of the tensor code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx {

using TensorShape = std::vector<int64_t>;

// Writes "vx::Tensor error: <message>" to stderr and throws std::invalid_argument(message).
[[noreturn]] void tensor_throw_invalid_argument(const std::string& message);

// "[e0, e1, ...]"; "[]" for a shape without dimensions.
std::string tensor_shape_to_string(const TensorShape& shape);

// Product of the extents; 0 for a shape without dimensions. Negative extents
// and products beyond int64 raise errors.
int64_t tensor_numel(const TensorShape& shape);

// Coordinates of a flat index, dimension 0 fastest; what is left after the
// last dimension is dropped. Every extent must be positive.
std::vector<int64_t> tensor_unravel_index(int64_t index, const TensorShape& shape);

// Stride 1 for dimension 0, then the running product of the extents.
std::vector<int64_t> tensor_contiguous_strides(const TensorShape& shape);

} // namespace vx
