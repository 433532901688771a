// Tensor files: one tensor in a small binary layout of native-endian 32-bit
// integers (dimension count n, name length L, the tensor library's type
// number), n extents (dimension 0 first), L name bytes (ignored) and the
// element data in the tensor library's layout. Anything after the data is
// ignored.
#pragma once

#include <string>

#include "core/tensor/tensor.h"
#include "ggml.h"

// A new tensor of ctx (which must allocate data) holding the file's tensor of
// any element type; null, with a logged reason, when the file cannot be
// opened, its header is invalid (dimension count outside 0..4, negative name
// length or extent, unknown type, non-zero extents whose product overflows,
// sizes beyond the file), the context has no room for it or the data is short.
ggml_tensor* load_tensor_from_file(ggml_context* ctx, const std::string& file_path);

namespace vx {

// The file's tensor as a host tensor. Throws std::runtime_error for a file
// that cannot be opened or is short ("incomplete tensor file header: " /
// "incomplete tensor file data: " and the path), std::invalid_argument for a
// stored type other than the requested one or an invalid shape.
template <typename T>
Tensor<T> load_tensor_from_file_as_tensor(const std::string& file_path);

template <>
Tensor<float> load_tensor_from_file_as_tensor<float>(const std::string& file_path);

} // namespace vx
