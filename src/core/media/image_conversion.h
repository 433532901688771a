// Conversions between 8-bit images and float image tensors, and the CLIP
// vision preprocessing. Image tensors are [W, H, C, N] or, for videos,
// [W, H, T, C, N], values nominally in [0, 1].
#pragma once

#include <cstdint>

#include "core/records/result_records.h"
#include "core/tensor/tensor.h"

// Frame `frame_index` (the batch item of a 4-D tensor, the frame of batch item
// 0 of a 5-D one) as an image whose buffer comes from malloc; the caller frees
// it. A wrong rank, frame index or failed allocation ends the process; a size
// the record cannot describe raises an invalid-argument error.
vx::Image tensor_to_vx_image(const vx::Tensor<float>& image, int frame_index);

// Writes that frame as interleaved bytes (W * H * C of them) to image_data.
// A value v becomes 0 when v <= 0 or NaN, 255 when v >= 1, else the integer
// part of v * 255 + 0.5.
void preprocessing_tensor_frame_to_vx_image(const vx::Tensor<float>& image, int frame_index, uint8_t* image_data);

// [width, height, channel, 1] from the bytes (divided by 255 when `scale` is
// set), resized with the Nearest rule to the target when both targets are
// non-negative and differ from the image's size.
vx::Tensor<float> vx_image_to_tensor(vx::Image image, int target_width, int target_height, bool scale);

// An RGB image [W, H, 3, 1] scaled to cover the target, cut to it around the
// centre, clamped to [0, 1] and normalised with the CLIP mean and standard
// deviation: [target_width, target_height, 3, 1]. Contract violations end the
// process.
vx::Tensor<float> clip_preprocess(const vx::Tensor<float>& image, int target_width, int target_height);
