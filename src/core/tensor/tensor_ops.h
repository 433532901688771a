// Free operations over host tensors used between graph runs: ranges along one
// dimension (slice, slice_assign), joining and splitting (concat, chunk), 2-D
// max pooling and the element-wise round, exp and clamp. Every operation but
// slice_assign returns a new tensor and leaves its inputs untouched; failures
// go through tensor_throw_invalid_argument. Instantiated for float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"

namespace vx::ops {

// Negative bounds count from the end once; the result satisfies
// 0 <= start <= end <= extent or an error is raised (bounds are never clamped).
template <typename T>
std::pair<int64_t, int64_t> resolve_slice_bounds(const Tensor<T>& tensor, size_t dim, int64_t start, int64_t end);

// The range [start, end) of dimension dim.
template <typename T>
Tensor<T> slice(const Tensor<T>& tensor, size_t dim, int64_t start, int64_t end);

// Writes src into the range [start, end) of dimension dim of *dst; the rest of
// *dst is untouched.
template <typename T>
void slice_assign(Tensor<T>* dst, size_t dim, int64_t start, int64_t end, const Tensor<T>& src);

// lhs followed by rhs along dim; every other extent must agree.
template <typename T>
Tensor<T> concat(const Tensor<T>& lhs, const Tensor<T>& rhs, size_t dim);

// `chunks` equal parts along dim, in order; none for an extent of 0.
template <typename T>
std::vector<Tensor<T>> chunk(const Tensor<T>& tensor, int64_t chunks, size_t dim);

// Max pooling over dimensions 0 and 1 (index 0 of each vector applies to
// dimension 0); higher dimensions are pooled independently. Padding never
// contributes, NaN never wins, and a window without input positions gives 0.
template <typename T>
Tensor<T> max_pool_2d(const Tensor<T>& tensor, const std::vector<int64_t>& kernel_size,
                      const std::vector<int64_t>& stride, const std::vector<int64_t>& padding);

// Nearest integer, halfway cases away from zero.
template <typename T>
Tensor<T> round(const Tensor<T>& tensor);

// e^x, computed in double.
template <typename T>
Tensor<T> exp(const Tensor<T>& tensor);

// Each element limited to [min_value, max_value]; NaN stays NaN.
template <typename T>
Tensor<T> clamp(const Tensor<T>& tensor, const T& min_value, const T& max_value);

extern template std::pair<int64_t, int64_t> resolve_slice_bounds<float>(const Tensor<float>&, size_t, int64_t, int64_t);
extern template Tensor<float> slice<float>(const Tensor<float>&, size_t, int64_t, int64_t);
extern template void slice_assign<float>(Tensor<float>*, size_t, int64_t, int64_t, const Tensor<float>&);
extern template Tensor<float> concat<float>(const Tensor<float>&, const Tensor<float>&, size_t);
extern template std::vector<Tensor<float>> chunk<float>(const Tensor<float>&, int64_t, size_t);
extern template Tensor<float> max_pool_2d<float>(const Tensor<float>&, const std::vector<int64_t>&,
                                                 const std::vector<int64_t>&, const std::vector<int64_t>&);
extern template Tensor<float> round<float>(const Tensor<float>&);
extern template Tensor<float> exp<float>(const Tensor<float>&);
extern template Tensor<float> clamp<float>(const Tensor<float>&, const float&, const float&);

} // namespace vx::ops
