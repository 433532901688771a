// Frame-level helpers of the video road and the video families' latent
// hooks: 8-bit images as tensors, images as one-frame videos, and copying
// frames between pixel videos, latents and masks.
//
// Pixel videos and video latents are [W, H, T, C, 1] (5-D), images
// [W, H, C, 1], dimension 0 fastest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records/result_records.h"
#include "core/tensor/tensor.h"

namespace vx::frames {

// The 8-bit image as [W, H, C, 1] in [0, 1], at the given size (-1, -1: its
// own); empty for a record without extent, which nothing can be read from.
Tensor<float> image_tensor(const Image& image, int width, int height);

// An image [w, h, c, b] as a one-frame video [w, h, 1, c, b].
Tensor<float> as_one_frame(const Tensor<float>& image);

// A latent as 5-D [w, h, t, C, 1] (a 4-D latent [w, h, C, 1] of an image
// autoencoder gains a frame axis).
Tensor<float> as_video_latent(Tensor<float> latent);

// Same width, height and channels (and both 5-D with batch 1).
bool same_cells_and_channels(const Tensor<float>& a, const Tensor<float>& b);

// Writes frames [0, count) of `src` into frames [at, at + count) of `dst`
// (both 5-D with equal cells and channels, checked by the caller).
void write_frames(Tensor<float>& dst, const Tensor<float>& src, int64_t at, int64_t count);

// Sets frames [at, at + count) of every channel of a 5-D mask to `value`.
void fill_frames(Tensor<float>& mask, int64_t at, int64_t count, float value);

// Writes an image [W, H, c, 1] into frame `frame` of a pixel video
// [W, H, T, C, 1] (channels beyond the image's keep their value).
void put_frame(Tensor<float>& video, const Tensor<float>& image, int64_t frame);

// Frame `frame` of a pixel video [W, H, T, C, 1] as an image [W, H, C, 1].
Tensor<float> take_frame(const Tensor<float>& video, int64_t frame);

// The image resized to width x height by nearest neighbour.
Tensor<float> resize_image(const Tensor<float>& image, int64_t width, int64_t height);

// The extent of a tensor's dimension (1 beyond its last), for log lines.
long long extent(const Tensor<float>& t, size_t dim);

// Milliseconds since `t0` (a ggml_time_ms() reading).
long long elapsed_ms(int64_t t0);

} // namespace vx::frames
