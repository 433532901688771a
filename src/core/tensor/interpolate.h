// Resizing host tensors: nearest-neighbour rules in any number of dimensions,
// window reductions (max, min, average) for shrinking masks and latents, and
// separable 2-D filters (bilinear, bicubic, Lanczos) over dimensions 0 and 1
// with optional antialiasing. Instantiated for float.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"

namespace vx::ops {

// The numbers are stored and passed around as integers.
enum class InterpolateMode : int {
    Nearest      = 0, // source (c * in) / out
    NearestExact = 1, // source under the output pixel's centre
    Max          = 2, // window maximum when some dimension shrinks, else Nearest
    Min          = 3, // window minimum when some dimension shrinks, else Nearest
    Average      = 4, // window mean when some dimension shrinks, else Nearest
    Bilinear     = 5, // triangle, support 1
    Bicubic      = 6, // cubic convolution, a = -0.75, support 2
    Lanczos      = 7, // 3 lobes, support 3, weights always normalised
};

// How one output index along one axis is made: (source index, weight) pairs.
using InterpolateContributors = std::vector<std::pair<int64_t, double>>;

// One list per output index, in output order; 2-D filter modes only.
std::vector<InterpolateContributors> make_interpolate_contributors(int64_t input_size, int64_t output_size,
                                                                   InterpolateMode mode, bool antialias);

// Resizes to a shape of the same rank. align_corners is never supported;
// antialias needs a 2-D filter mode. The same shape gives a copy.
template <typename T>
Tensor<T> interpolate(const Tensor<T>& input, std::vector<int64_t> output_shape, InterpolateMode mode,
                      bool align_corners, bool antialias);

// The 2-D filter modes: resizes dimensions 0 and 1 and carries the others.
template <typename T>
Tensor<T> interpolate_2d_filter(const Tensor<T>& input, const std::vector<int64_t>& output_shape,
                                InterpolateMode mode, bool antialias);

extern template Tensor<float> interpolate<float>(const Tensor<float>&, std::vector<int64_t>, InterpolateMode, bool,
                                                 bool);
extern template Tensor<float> interpolate_2d_filter<float>(const Tensor<float>&, const std::vector<int64_t>&,
                                                           InterpolateMode, bool);

} // namespace vx::ops
