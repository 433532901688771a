/*
 * Checks the type and shape of tensor handles and describes their bytes as image or audio records,
 * and wraps preview images the other way round. The views copy no samples: they point into the
 * handle's own storage. Each conversion validates before it narrows an extent or takes a pointer,
 * so a rejected handle yields an exception and no partial view.
 */
#include "core/media/tensor_views.h"

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/tensor/tensor_handle.h"

namespace {

constexpr int kU8  = 1;
constexpr int kF32 = 4;

bool in_pixel_range(int64_t extent) { return extent >= 1 && extent <= std::numeric_limits<int32_t>::max(); }

// The rank is compared before any extent is read, so the axis accesses below stay in range. For
// video the loop covers the frame count as well, which bounds it like a side.
bool is_u8_pixels(const vx_tensor_t* tensor, size_t rank) {
    if (tensor == nullptr || tensor->type != kU8 || tensor->shape.size() != rank || tensor->byte_size == 0) {
        return false;
    }
    const int64_t channels = tensor->shape[0];
    if (channels < 1 || channels > 4) {
        return false;
    }
    for (size_t axis = 1; axis < rank; ++axis) {
        if (!in_pixel_range(tensor->shape[axis])) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace vx::api {

vx::Image image_view(const vx_tensor_t* tensor) {
    if (!is_u8_pixels(tensor, 3)) {
        throw std::invalid_argument(
            "image requires U8 [channels,width,height], channels in [1,4], and positive dimensions");
    }
    vx::Image image;
    image.channels = static_cast<uint32_t>(tensor->shape[0]);
    image.width   = static_cast<uint32_t>(tensor->shape[1]);
    image.height  = static_cast<uint32_t>(tensor->shape[2]);
    image.data    = static_cast<uint8_t*>(tensor->bytes());
    return image;
}

vx::Audio audio_view(const vx_audio_t& audio) {
    const vx_tensor_t* tensor = audio.samples;
    if (tensor == nullptr || audio.sample_rate == 0) {
        throw std::invalid_argument("audio requires samples and a positive sample rate");
    }
    // The channel count is limited because the record stores it in 32 bits; the sample count only
    // has to be positive, since it goes into 64 bits.
    if (tensor->type != kF32 || tensor->shape.size() != 2 || tensor->shape[0] < 1 ||
        tensor->shape[0] > std::numeric_limits<uint32_t>::max() || tensor->shape[1] < 1 || tensor->byte_size == 0) {
        throw std::invalid_argument("audio requires F32 [channels,samples] with positive dimensions");
    }
    vx::Audio view;
    view.sample_rate  = audio.sample_rate;
    view.channels     = static_cast<uint32_t>(tensor->shape[0]);
    view.sample_count = static_cast<uint64_t>(tensor->shape[1]);
    view.samples      = static_cast<float*>(tensor->bytes());
    return view;
}

std::vector<vx::Image> video_frames(const vx_tensor_t* tensor) {
    if (!is_u8_pixels(tensor, 4)) {
        throw std::invalid_argument("video requires U8 [channels,width,height,frames] with positive dimensions");
    }
    const uint32_t channels = static_cast<uint32_t>(tensor->shape[0]);
    const uint32_t width    = static_cast<uint32_t>(tensor->shape[1]);
    const uint32_t height   = static_cast<uint32_t>(tensor->shape[2]);
    const int64_t frames    = tensor->shape[3];
    // The cast on the first factor makes the whole product size_t instead of 32-bit. Three
    // channels at 640 x 480 give 921600 bytes, so frame 2 starts at byte 1843200.
    const size_t frame_size = static_cast<size_t>(channels) * width * height;
    uint8_t* base           = static_cast<uint8_t*>(tensor->bytes());
    std::vector<vx::Image> views(static_cast<size_t>(frames));
    for (int64_t k = 0; k < frames; ++k) {
        views[k] = vx::Image{width, height, channels, base + static_cast<size_t>(k) * frame_size};
    }
    return views;
}

void preview_images(const PreviewCallback& callback, int step, int count, const vx::Image* images, bool noisy,
                    void* data) {
    // The two lists run in parallel: refs holds the handles until the function is left, by return
    // or by exception, while handles is the plain pointer array the callback receives.
    std::vector<TensorRef> refs;
    std::vector<const vx_tensor_t*> handles;
    if (count > 0) {
        // Reserved up front, so that keeping a new handle cannot fail and leak it.
        refs.reserve(static_cast<size_t>(count));
        handles.reserve(static_cast<size_t>(count));
    }
    for (int i = 0; i < count; ++i) {
        const vx::Image& image  = images[i];
        const int64_t extents[] = {image.channels, image.width, image.height};
        const uint64_t bytes    = uint64_t(image.width) * image.height * image.channels;
        vx_tensor_t* handle     = vx_tensor_create(kU8, 3, extents, image.data, bytes);
        // Throwing here releases the handles made so far through refs, and the callback is not
        // called with a partial set.
        if (handle == nullptr) {
            throw std::bad_alloc();
        }
        refs.emplace_back(handle);
        handles.push_back(handle);
    }
    if (callback) {
        // A count of zero or below still reaches the callback, as 0 images with a null array.
        callback(step, static_cast<int>(handles.size()), handles.empty() ? nullptr : handles.data(), noisy, data);
    }
}

} // namespace vx::api
