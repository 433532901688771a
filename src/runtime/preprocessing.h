// The Canny edge map of an 8-bit image, used as a ControlNet control image.
#pragma once

#include <cstdint>

#include "core/records/result_records.h"
#include "core/tensor/tensor.h"

namespace vx {

// Correlation of every plane of `input` [W, H, C, 1] with `kernel` [KW, KH, 1, 1]:
// out(x, y, c) = sum of in(x + kx - padding, y + ky - padding, c) * kernel(kx, ky),
// positions outside the image counting as zero. Result of the input's shape.
Tensor<float> convolve_tensor(const Tensor<float>& input, const Tensor<float>& kernel, int padding);

// Rewrites the image's pixels in place with its Canny edge map: `strong` on
// edges and 0 elsewhere (1 - value with `inverse`) in every colour channel; an
// alpha channel (the last of 2 or 4) keeps its bytes. An image without any
// edge (no gradient at all) gives an all-background map. Returns false for an
// image without channels or pixel data and leaves it untouched.
bool preprocess_canny(Image image, float high_threshold, float low_threshold, float weak, float strong, bool inverse);

} // namespace vx
