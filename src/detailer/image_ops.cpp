/*
 * Samples, resizes, blurs and blends pixels for the detailer. resize_crop_image stretches a crop
 * to a given size, and composite_crop maps such a picture back onto the same crop, blending by the
 * mask. Both place samples by pixel centres and read through bilinear_channel, which repeats the
 * border pixels, so a crop may reach past the image. Masks are addressed in image coordinates
 * through mask_at, while gaussian_blur_mask works on the stored bytes alone.
 */
#include "detailer/image_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vx::detailer {

namespace {

// A coordinate clamped to [0, size - 1] (NaN goes to 0).
int64_t clamp_index(float v, uint32_t size) {
    // A size of 0 would wrap to a huge index, so bilinear_channel returns early for empty images.
    // Large coordinates are caught by comparison, before a cast that could overflow.
    const float high = static_cast<float>(size - 1);
    if (!(v >= 0.0f)) {
        return 0;
    }
    return v >= high ? static_cast<int64_t>(size - 1) : static_cast<int64_t>(v);
}

// A value in [0, 255] rounded half up to a byte; below 0 gives 0.
uint8_t to_byte(float v) {
    if (v < 0.0f) {
        return 0;
    }
    // The cap comes before the half is added, so the sum is at most 255.5 and truncates to 255
    // instead of wrapping. 127.5 gives 128.
    return static_cast<uint8_t>(std::trunc(std::min(v, 255.0f) + 0.5f));
}

} // namespace

// Takes image coordinates, not block coordinates, and accepts any position, negative ones
// included.
uint8_t mask_at(const Mask& mask, int64_t px, int64_t py) {
    const int64_t mx = px - mask.x;
    const int64_t my = py - mask.y;
    if (mx < 0 || my < 0 || mx >= mask.width || my >= mask.height) {
        return mask.outside;
    }
    return mask.bytes[static_cast<size_t>(my * mask.width + mx)];
}

float bilinear_channel(const Image& image, float x, float y, int32_t c) {
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channels == 0) {
        return 0.0f;
    }
    const float   x0 = std::floor(x);
    const float   y0 = std::floor(y);
    const float   fx = x - x0;
    const float   fy = y - y0;
    // Each neighbour is clamped by itself. At x = -0.5 both columns become 0, so the weights of
    // 0.5 and 0.5 simply return the edge pixel.
    const int64_t xa = clamp_index(x0, image.width);
    const int64_t xb = clamp_index(x0 + 1.0f, image.width);
    const int64_t ya = clamp_index(y0, image.height);
    const int64_t yb = clamp_index(y0 + 1.0f, image.height);
    // A one-channel image gives its grey value for every c; otherwise a c past the last channel
    // reads the last one.
    const int64_t k  = image.channels == 1 ? 0 : std::clamp<int64_t>(c, 0, image.channels - 1);
    auto          v  = [&](int64_t px, int64_t py) {
        return static_cast<float>(image.data[(py * image.width + px) * image.channels + k]) / 255.0f;
    };
    const float top    = v(xa, ya) * (1.0f - fx) + v(xb, ya) * fx;
    const float bottom = v(xa, yb) * (1.0f - fx) + v(xb, yb) * fx;
    return top * (1.0f - fy) + bottom * fy;
}

Image resize_crop_image(const Image& image, const CropRegion& crop, int32_t out_width, int32_t out_height) {
    Image out;
    if (out_width <= 0 || out_height <= 0) {
        return out;
    }
    const size_t bytes = static_cast<size_t>(out_width) * static_cast<size_t>(out_height) * 3;
    // The buffer comes from malloc, so it has to be released with free.
    auto*        data  = static_cast<uint8_t*>(std::malloc(bytes));
    if (data == nullptr) {
        return out;
    }
    const float step_y = static_cast<float>(crop.y1 - crop.y0) / static_cast<float>(out_height);
    const float step_x = static_cast<float>(crop.x1 - crop.x0) / static_cast<float>(out_width);
    for (int32_t i = 0; i < out_height; ++i) {
        // A crop from 100 to 200 resized to 50 rows has a step of 2; row 0 samples at 1 + 100 -
        // 0.5 = 100.5, an even blend of rows 100 and 101.
        const float sy = (static_cast<float>(i) + 0.5f) * step_y + static_cast<float>(crop.y0) - 0.5f;
        for (int32_t j = 0; j < out_width; ++j) {
            const float sx = (static_cast<float>(j) + 0.5f) * step_x + static_cast<float>(crop.x0) - 0.5f;
            uint8_t*    px = data + (static_cast<size_t>(i) * out_width + j) * 3;
            for (int32_t c = 0; c < 3; ++c) {
                px[c] = to_byte(bilinear_channel(image, sx, sy, c) * 255.0f);
            }
        }
    }
    out.width    = static_cast<uint32_t>(out_width);
    out.height   = static_cast<uint32_t>(out_height);
    out.channels = 3;
    out.data     = data;
    return out;
}

Mask gaussian_blur_mask(const Mask& mask, int32_t radius) {
    const int64_t width  = mask.width;
    const int64_t height = mask.height;
    // A mask whose byte count does not match its size is returned unchanged, since the loops below
    // index the full width x height.
    if (radius <= 0 || mask.bytes.empty() || width <= 0 || height <= 0 ||
        mask.bytes.size() != static_cast<size_t>(width * height)) {
        return mask;
    }
    const float sigma = static_cast<float>(radius);
    // The radius serves as sigma, and the kernel reaches 2.5 sigma: radius 4 gives r = 10 and 21
    // weights.
    const int   r     = std::max(1, static_cast<int>(std::ceil(2.5f * sigma)));
    // The kernel in double, normalised, then used in single precision.
    std::vector<double> exact(2 * r + 1);
    double              sum = 0.0;
    for (int t = -r; t <= r; ++t) {
        exact[t + r] = std::exp(-static_cast<double>(t) * t / (2.0 * sigma * sigma));
        sum += exact[t + r];
    }
    std::vector<float> weights(exact.size());
    for (size_t i = 0; i < exact.size(); ++i) {
        // The weights sum to 1 up to rounding, so a uniform area keeps its value.
        weights[i] = static_cast<float>(exact[i] / sum);
    }

    // A Gaussian splits into a row pass and a column pass: 21 + 21 products per pixel instead of
    // 441 for radius 4. The first pass stays in float, so rounding to bytes happens only once.
    std::vector<float> horizontal(static_cast<size_t>(width * height));
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* row = mask.bytes.data() + y * width;
        for (int64_t x = 0; x < width; ++x) {
            float acc = 0.0f;
            for (int t = -r; t <= r; ++t) {
                // Past the edge the block's border byte is repeated and outside is not consulted.
                // A block that fits a filled box tightly therefore stays at 255; for a soft edge
                // the margin has to be part of the bytes.
                acc += weights[t + r] * static_cast<float>(row[std::clamp<int64_t>(x + t, 0, width - 1)]);
            }
            horizontal[y * width + x] = acc;
        }
    }
    // The copy carries over the position and the outside value, which is not blurred.
    Mask out = mask;
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            float acc = 0.0f;
            for (int t = -r; t <= r; ++t) {
                acc += weights[t + r] * horizontal[std::clamp<int64_t>(y + t, 0, height - 1) * width + x];
            }
            out.bytes[y * width + x] = to_byte(acc);
        }
    }
    return out;
}

void composite_crop(Image& dst, const Image& src, const Mask& mask, const CropRegion& crop) {
    if (crop.y0 >= crop.y1 || crop.x0 >= crop.x1 || dst.data == nullptr || dst.channels == 0) {
        return;
    }
    // Only pixels inside the destination are visited.
    const int64_t y_begin = std::max<int64_t>(crop.y0, 0);
    const int64_t y_end   = std::min<int64_t>(crop.y1, dst.height);
    const int64_t x_begin = std::max<int64_t>(crop.x0, 0);
    const int64_t x_end   = std::min<int64_t>(crop.x1, dst.width);
    // mask_at does not check the byte count, so a mask with too few bytes would be read past its
    // end.
    if (mask.width < 0 || mask.height < 0 ||
        mask.bytes.size() < static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height)) {
        return;
    }
    const float step_y   = static_cast<float>(src.height) / static_cast<float>(crop.y1 - crop.y0);
    const float step_x   = static_cast<float>(src.width) / static_cast<float>(crop.x1 - crop.x0);
    // A fourth channel of the destination, if present, is left as it is.
    const int   channels = static_cast<int>(std::min<uint32_t>(dst.channels, 3));
    for (int64_t i = y_begin; i < y_end; ++i) {
        // Measured from the crop's own start, not from y_begin, so a crop that begins above the
        // image keeps its picture in place.
        const float sy = (static_cast<float>(i - crop.y0) + 0.5f) * step_y - 0.5f;
        for (int64_t j = x_begin; j < x_end; ++j) {
            const float m = static_cast<float>(mask_at(mask, j, i)) / 255.0f;
            // Where the mask is 0, the destination bytes stay exactly as they were.
            if (m <= 0.0f) {
                continue;
            }
            const float sx = (static_cast<float>(j - crop.x0) + 0.5f) * step_x - 0.5f;
            uint8_t*    px = dst.data + (i * dst.width + j) * dst.channels;
            for (int c = 0; c < channels; ++c) {
                const float g = bilinear_channel(src, sx, sy, c) * 255.0f;
                const float d = static_cast<float>(px[c]);
                // A mask byte of 128 gives m = 0.502, so an old value of 100 and a new one of 200
                // blend to 150.
                px[c]         = to_byte(d * (1.0f - m) + m * g);
            }
        }
    }
}

} // namespace vx::detailer
