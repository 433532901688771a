/*
 * Converts between interleaved 8-bit pixels and planar float tensors, and prepares images for
 * CLIP. On the way out, tensor_to_vx_image checks the size and allocates, then
 * preprocessing_tensor_frame_to_vx_image picks the planes of one frame and float_to_byte rounds
 * each value. On the way in, vx_image_to_tensor separates the channels and may resize;
 * clip_preprocess takes a tensor in that same planar layout. In tensors the width axis varies
 * fastest, which all the index arithmetic here relies on.
 */
#include "core/media/image_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_loops.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"

namespace {

uint8_t float_to_byte(float v) {
    if (!(v > 0.0f)) { // also NaN
        return 0;
    }
    if (v >= 1.0f) {
        return 255;
    }
    // Adding one half before the cast truncates gives rounding to nearest: 0.5 becomes 127.5 + 0.5
    // = 128. Since v is below 1 here, the sum stays under 256 and the cast fits a byte.
    return static_cast<uint8_t>(std::fmaf(v, 255.0f, 0.5f));
}

// Width, height and channel count of an image tensor of rank 4 or 5.
struct ImageExtents {
    int64_t width;
    int64_t height;
    int64_t channel;
};

// The rank must already be known to be 4 or 5. In a rank 5 shape axis 2 is time, which moves the
// channels to axis 3.
ImageExtents image_extents(const vx::TensorShape& shape) {
    return {shape[0], shape[1], shape.size() == 4 ? shape[2] : shape[3]};
}

} // namespace

void preprocessing_tensor_frame_to_vx_image(const vx::Tensor<float>& image, int frame_index, uint8_t* image_data) {
    const vx::TensorShape& shape = image.shape();
    GGML_ASSERT(shape.size() == 4 || shape.size() == 5);
    GGML_ASSERT(image_data != nullptr);
    const ImageExtents e  = image_extents(shape);
    const int64_t pixels  = e.width * e.height;
    const float* values   = image.values().data();
    int64_t first_plane   = 0; // element where channel 0 of the frame starts
    // With rank 4 the channel planes of one frame lie next to each other, so the stride is a
    // single plane.
    int64_t plane_stride  = pixels;
    if (shape.size() == 4) {
        GGML_ASSERT(frame_index >= 0 && frame_index < shape[3]);
        first_plane = static_cast<int64_t>(frame_index) * e.channel * pixels;
    } else {
        GGML_ASSERT(frame_index >= 0 && frame_index < shape[2]);
        first_plane  = static_cast<int64_t>(frame_index) * pixels;
        // With rank 5 all frames of a channel come before the next channel. For 2 x 2 pixels, 3
        // frames and frame_index 1, first_plane is 4 and the stride 12, so channel 2 starts at
        // element 28. Only batch item 0 is reached.
        plane_stride = shape[2] * pixels;
    }
    for (int64_t c = 0; c < e.channel; ++c) {
        const float* plane = values + first_plane + c * plane_stride;
        uint8_t* out       = image_data + c;
        for (int64_t i = 0; i < pixels; ++i) {
            // Planar input becomes interleaved output: out already points at byte c of the first
            // pixel, and each step skips one whole pixel.
            out[i * e.channel] = float_to_byte(plane[i]);
        }
    }
}

vx::Image tensor_to_vx_image(const vx::Tensor<float>& image, int frame_index) {
    const vx::TensorShape& shape = image.shape();
    GGML_ASSERT(shape.size() == 4 || shape.size() == 5);
    const ImageExtents e = image_extents(shape);
    // The record holds 32-bit sizes, and the byte count must be computed
    // without wrapping: a wrapped count would make the writer run past the
    // allocation.
    constexpr int64_t kMaxSide = std::numeric_limits<uint32_t>::max();
    size_t bytes               = 0;
    // The side limits also keep the casts to uint32_t below exact. The first product, width times
    // height, is left in bytes and feeds the second; evaluation stops at the first test that
    // fails.
    if (e.width > kMaxSide || e.height > kMaxSide || e.channel > kMaxSide ||
        __builtin_mul_overflow(static_cast<size_t>(e.width), static_cast<size_t>(e.height), &bytes) ||
        __builtin_mul_overflow(bytes, static_cast<size_t>(e.channel), &bytes)) {
        vx::tensor_throw_invalid_argument("Tensor image is too large for an 8-bit image: shape=" +
                                          vx::tensor_shape_to_string(shape));
    }
    // malloc(0) may give null; one byte keeps an empty image valid.
    uint8_t* data = static_cast<uint8_t*>(std::malloc(std::max<size_t>(bytes, 1)));
    if (data == nullptr) {
        throw std::bad_alloc();
    }
    // The frame index is checked only inside this call, by an assertion.
    preprocessing_tensor_frame_to_vx_image(image, frame_index, data);
    // The record carries the raw pointer, so ownership of the buffer passes to the caller, who
    // must release it with free.
    return vx::Image{static_cast<uint32_t>(e.width), static_cast<uint32_t>(e.height), static_cast<uint32_t>(e.channel),
                     data};
}

vx::Tensor<float> vx_image_to_tensor(vx::Image image, int target_width, int target_height, bool scale) {
    const int64_t width   = image.width;
    const int64_t height  = image.height;
    const int64_t channel = image.channels;
    vx::Tensor<float> tensor(vx::TensorShape{width, height, channel, 1});
    // An empty tensor has nothing to fill, so null data is accepted for it, and the division by
    // pixels below cannot meet a zero.
    if (!tensor.empty()) {
        if (image.data == nullptr) {
            vx::tensor_throw_invalid_argument("Tensor image has no pixel data: width=" + std::to_string(width) +
                                              ", height=" + std::to_string(height) +
                                              ", channel=" + std::to_string(channel));
        }
        const int64_t pixels = width * height;
        const uint8_t* bytes = image.data;
        float* out           = tensor.values().data();
        vx::tensor_for_each(
            tensor.numel(),
            [=](int64_t e) {
                // The flat index e splits into a plane and a pixel within it. For a 2 x 2 RGB
                // image, e = 5 gives c = 1 and p = 1, which reads byte 1 * 3 + 1 = 4. Each call
                // writes only out[e], so the order of the calls does not matter.
                const int64_t c = e / pixels;
                const int64_t p = e % pixels;
                const float v   = static_cast<float>(bytes[p * channel + c]);
                out[e]          = scale ? v / 255.0f : v;
            },
            65536);
    }
    // One negative target is enough to keep the image's own size. A target of 0 does not count as
    // negative and goes on to the size comparison.
    if (target_width < 0 || target_height < 0) {
        return tensor;
    }
    if (width != target_width || height != target_height) {
        tensor = vx::ops::interpolate(tensor, {target_width, target_height, channel, 1}, vx::ops::InterpolateMode::Nearest,
                                      false, false);
    }
    return tensor;
}

vx::Tensor<float> clip_preprocess(const vx::Tensor<float>& image, int target_width, int target_height) {
    GGML_ASSERT(image.dim() == 4);
    GGML_ASSERT(image.shape()[2] == 3);
    GGML_ASSERT(image.shape()[3] == 1);
    GGML_ASSERT(target_width > 0 && target_height > 0);
    const int64_t width  = image.shape()[0];
    const int64_t height = image.shape()[1];

    // Cover the target, then cut it out around the centre. An empty image
    // goes straight to the resize, which refuses it.
    int64_t resized_w = target_width;
    int64_t resized_h = target_height;
    if (width > 0 && height > 0) {
        // The larger ratio makes both sides reach the target. For 640 x 480 to 224 x 224 the
        // ratios are 0.35 and about 0.467, so the width becomes 298 and offset_x is 37.
        const float scale = std::max(static_cast<float>(target_width) / static_cast<float>(width),
                                     static_cast<float>(target_height) / static_cast<float>(height));
        // The cast truncates, and float rounding could leave a side one short of the target; the
        // lower bound prevents that and keeps the crop's reads inside the resized image.
        resized_w = std::max<int64_t>(target_width, static_cast<int64_t>(static_cast<float>(width) * scale));
        resized_h = std::max<int64_t>(target_height, static_cast<int64_t>(static_cast<float>(height) * scale));
    }
    const vx::Tensor<float> resized = vx::ops::interpolate(image, {resized_w, resized_h, 3, 1},
                                                           vx::ops::InterpolateMode::Nearest, false, false);

    const int64_t offset_x = std::max<int64_t>(0, (resized_w - target_width) / 2);
    const int64_t offset_y = std::max<int64_t>(0, (resized_h - target_height) / 2);
    vx::Tensor<float> crop(vx::TensorShape{target_width, target_height, 3, 1});
    const float* in = resized.values().data();
    float* out      = crop.values().data();
    for (int64_t y = 0; y < target_height; ++y) {
        for (int64_t x = 0; x < target_width; ++x) {
            for (int64_t c = 0; c < 3; ++c) {
                // Both tensors are planar, so the offsets shift only the row and the column while
                // the channel picks the plane.
                out[(c * target_height + y) * target_width + x] =
                    in[(c * resized_h + y + offset_y) * resized_w + x + offset_x];
            }
        }
    }

    // Clamping must come before the normalisation, whose results leave [0, 1]: channel 0 ends up
    // between about -1.79 and 1.93. Mean and deviation have extent 1 in width and height, so one
    // value per channel is spread over all pixels.
    const vx::Tensor<float> clamped = vx::ops::clamp(crop, 0.0f, 1.0f);
    const vx::Tensor<float> mean(vx::TensorShape{1, 1, 3, 1}, {0.48145466f, 0.4578275f, 0.40821073f});
    const vx::Tensor<float> std_dev(vx::TensorShape{1, 1, 3, 1}, {0.26862954f, 0.26130258f, 0.27577711f});
    return (clamped - mean) / std_dev;
}
