// Views of tensor handles as the library's image and audio records, and the
// wrapping of preview images into handles for the preview callback.
#pragma once

#include <functional>
#include <vector>

#include "core/records/result_records.h"
#include "veltrix.h"

namespace vx::api {

using PreviewCallback = std::function<void(int step, int count, const vx_tensor_t* const* images, bool noisy,
                                           void* data)>;

// Borrowed views: valid while the handle lives. Each throws
// std::invalid_argument when the handle does not hold that kind of media.
vx::Image image_view(const vx_tensor_t* tensor);
vx::Audio audio_view(const vx_audio_t& audio);
std::vector<vx::Image> video_frames(const vx_tensor_t* tensor);

// Copies each image into a uint8 [channels, width, height] handle, calls the
// callback once with the handles (null array for no images) and releases them
// afterwards; a callback that keeps an image retains its handle. Throws
// std::bad_alloc when a handle cannot be made.
void preview_images(const PreviewCallback& callback, int step, int count, const vx::Image* images, bool noisy,
                    void* data);

} // namespace vx::api
