// Frame-level helpers of the video road (see video_frames.h).
#include "core/media/video_frames.h"

#include <algorithm>

#include "core/media/image_conversion.h"
#include "core/tensor/interpolate.h"
#include "ggml.h"

namespace vx::frames {

// Missing or empty images give an empty tensor instead of an error, so callers can test for that.
// Values are scaled to [0, 1], and a negative width or height keeps the image's own size.
Tensor<float> image_tensor(const Image& image, int width, int height) {
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channels == 0) {
        return {};
    }
    return vx_image_to_tensor(image, width, height, true);
}

// Needs a rank 4 image; the new time axis has length 1, so the order of the elements stays the
// same.
Tensor<float> as_one_frame(const Tensor<float>& image) {
    const TensorShape& s = image.shape();
    return image.reshape({s[0], s[1], 1, s[2], s[3]});
}

Tensor<float> as_video_latent(Tensor<float> latent) {
    if (latent.dim() == 4) {
        latent.unsqueeze_(2);
    }
    return latent;
}

// The frame counts are left out on purpose of the comparison, so clips of different length can
// match; both batches must be 1.
bool same_cells_and_channels(const Tensor<float>& a, const Tensor<float>& b) {
    return a.dim() == 5 && b.dim() == 5 && a.shape()[0] == b.shape()[0] && a.shape()[1] == b.shape()[1] &&
           a.shape()[3] == b.shape()[3] && a.shape()[4] == 1 && b.shape()[4] == 1;
}

// Copies the first count frames of src over dst from frame at. Frames of one channel are
// contiguous, so each channel takes one copy: with T = 8, S = 3 and at = 2, channel 1 goes from
// plane 3 to plane 10. Callers must keep count within S and at + count within T, with equal plane
// sizes.
void write_frames(Tensor<float>& dst, const Tensor<float>& src, int64_t at, int64_t count) {
    const int64_t plane = dst.shape()[0] * dst.shape()[1];
    const int64_t T = dst.shape()[2], S = src.shape()[2];
    for (int64_t c = 0; c < dst.shape()[3]; ++c) {
        const float* from = src.values().data() + c * S * plane;
        std::copy(from, from + count * plane, dst.values().data() + (c * T + at) * plane);
    }
}

void fill_frames(Tensor<float>& mask, int64_t at, int64_t count, float value) {
    const int64_t plane = mask.shape()[0] * mask.shape()[1];
    const int64_t T     = mask.shape()[2];
    // Counts channels times batch items, so the range is filled in all of them; the plane and T
    // must not be zero.
    const int64_t runs  = mask.numel() / (plane * T);
    for (int64_t r = 0; r < runs; ++r) {
        float* base = mask.values().data() + (r * T + at) * plane;
        std::fill(base, base + count * plane, value);
    }
}

void put_frame(Tensor<float>& video, const Tensor<float>& image, int64_t frame) {
    const int64_t plane = video.shape()[0] * video.shape()[1];
    const int64_t T     = video.shape()[2];
    // Surplus channels on either side are left alone, so a video with more channels than the image
    // keeps its own values there.
    const int64_t C     = std::min(video.shape()[3], image.shape()[2]);
    for (int64_t c = 0; c < C; ++c) {
        const float* from = image.values().data() + c * plane;
        std::copy(from, from + plane, video.values().data() + (c * T + frame) * plane);
    }
}

// Gathers one plane per channel from batch item 0, the reverse of put_frame.
Tensor<float> take_frame(const Tensor<float>& video, int64_t frame) {
    const int64_t plane = video.shape()[0] * video.shape()[1];
    const int64_t T = video.shape()[2], C = video.shape()[3];
    Tensor<float> image({video.shape()[0], video.shape()[1], C, 1});
    for (int64_t c = 0; c < C; ++c) {
        const float* from = video.values().data() + (c * T + frame) * plane;
        std::copy(from, from + plane, image.values().data() + c * plane);
    }
    return image;
}

Tensor<float> resize_image(const Tensor<float>& image, int64_t width, int64_t height) {
    TensorShape shape = image.shape();
    shape[0]          = width;
    shape[1]          = height;
    return vx::ops::interpolate(image, shape, vx::ops::InterpolateMode::Nearest, false, false);
}

// Axes beyond the rank count as 1, so tensors of different rank can be described alike.
long long extent(const Tensor<float>& t, size_t dim) {
    return static_cast<int64_t>(dim) < t.dim() ? static_cast<long long>(t.shape()[dim]) : 1;
}

// The start value must come from ggml_time_ms too, or the difference means nothing.
long long elapsed_ms(int64_t t0) { return static_cast<long long>(ggml_time_ms() - t0); }

} // namespace vx::frames
