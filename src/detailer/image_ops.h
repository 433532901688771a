// The detailer's pixel routines on 8-bit interleaved images: a bilinear
// sampler of one channel, a crop resampled to a new RGB image, a separable
// Gaussian blur of a mask, and a masked composite of a redrawn crop back into
// the image. All work on the CPU and keep no state.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records/result_records.h"

namespace vx::detailer {

// A coverage mask: width * height bytes, row-major; 0 outside, 255 inside.
// The bytes cover the image pixels from column x and row y on; every image
// pixel they do not cover reads `outside`.
struct Mask {
    int32_t              width  = 0;
    int32_t              height = 0;
    std::vector<uint8_t> bytes;
    int32_t              x       = 0;
    int32_t              y       = 0;
    uint8_t              outside = 0;
};

// The mask's value at image pixel (px, py).
uint8_t mask_at(const Mask& mask, int64_t px, int64_t py);

// The half-open rectangle of columns [x0, x1) and rows [y0, y1) of an image.
struct CropRegion {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
};

// Channel `c` at (x, y) in [0, 1], integer coordinates being pixel centres;
// edge pixels repeat outside the image. A one-channel image answers its
// channel for every c, a larger c reads the last channel; an image without
// pixels (or channels) reads 0.
float bilinear_channel(const Image& image, float x, float y, int32_t c);

// The crop resampled bilinearly to out_width x out_height, three channels
// (grey repeated, alpha dropped). The buffer comes from malloc and belongs to
// the caller; all fields are 0 when it cannot be allocated. Sizes >= 1.
Image resize_crop_image(const Image& image, const CropRegion& crop, int32_t out_width, int32_t out_height);

// The mask blurred with a Gaussian of sigma `radius` over 2 * ceil(2.5 * radius) + 1
// taps (at least 3), the edges of its bytes repeated; radius <= 0 gives a
// copy. The result covers the same pixels.
Mask gaussian_blur_mask(const Mask& mask, int32_t radius);

// Blends `src`, resampled over the crop, into the first three channels of
// `dst` by the mask (read at dst's pixels). Nothing outside the crop is
// written, and no channel after the third.
void composite_crop(Image& dst, const Image& src, const Mask& mask, const CropRegion& crop);

} // namespace vx::detailer
