// The front end's in-memory media: 8-bit images, sound, reference videos,
// the records that own them, and their conversion into the library's tensor
// handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "veltrix.h"

// One 8-bit image: width x height x channel bytes, rows top to bottom, the
// channels of a pixel adjacent. Null data means no image. When data_tensor is
// set, its storage holds the pixels. Owns nothing.
struct VXImage {
    uint32_t width           = 0;
    uint32_t height          = 0;
    uint32_t channel         = 0;
    uint8_t* data            = nullptr;
    vx_tensor_t* data_tensor = nullptr;
};

// An image that owns its pixels: either a C-heap buffer in data, or, when
// data_tensor is set, one reference of that tensor (whose storage is data).
// owned_tensor is a further reference the owner holds and drops last.
//
// Copies are deep: fresh C-heap pixels, no tensors; a failed allocation makes
// an empty copy. A moved-from owner is empty.
struct VXImageOwner : VXImage {
    vx_tensor_t* owned_tensor = nullptr;

    VXImageOwner() = default;
    VXImageOwner(const VXImageOwner& other);
    VXImageOwner(VXImageOwner&& other) noexcept;
    VXImageOwner& operator=(const VXImageOwner& other);
    VXImageOwner& operator=(VXImageOwner&& other) noexcept;
    ~VXImageOwner();

    // Frees the pixels (the tensor reference when data_tensor is set, else the
    // C-heap buffer), zeroes the five image fields, then drops owned_tensor.
    void release();
    // Releases, then takes over `pixels` (from malloc; width x height x
    // channel bytes, or null for no image).
    void reset(uint32_t width, uint32_t height, uint32_t channel, uint8_t* pixels);

    size_t byte_size() const;
};

// Sound: frame_count frames of `channels` interleaved float samples. Null
// samples means no sound. When data_tensor is set, its storage holds the
// samples. Owns nothing.
struct VXAudio {
    uint32_t sample_rate     = 0;
    uint32_t channels        = 0;
    uint64_t frame_count     = 0;
    const float* samples     = nullptr;
    vx_tensor_t* data_tensor = nullptr;
};

// Owned sound, interleaved by frame.
struct VXAudioOwner {
    uint32_t sample_rate = 0;
    uint32_t channels    = 0;
    std::vector<float> samples;

    // Samples per channel; 0 without channels.
    uint64_t frame_count() const { return channels == 0 ? 0 : samples.size() / channels; }
    // A view of this sound (no samples when there are none); valid while the
    // sample list is unchanged.
    VXAudio view() const;
};

// A view of one reference video: its frames, rate and sound.
struct VXReferenceVideo {
    const VXImage* frames = nullptr;
    int32_t frame_count   = 0;
    int32_t fps           = 0;
    VXAudio audio;
};

// Tensor handle (one reference for the caller) of an image: uint8 [channel,
// width, height]. The image's own data_tensor is retained when its storage is
// the image's pixels in that shape; otherwise the pixels are copied. Null for
// an image without data or when the handle cannot be made (the reason is then
// the library's last error).
vx_tensor_t* image_tensor(const VXImage& image);

// Tensor handle of a frame sequence: uint8 [channel, width, height, count],
// the frames copied in order. Null (and an error logged) for frames of
// different sizes or without data, or a storage size of 0 or beyond range;
// null without logging for no frames.
vx_tensor_t* frames_tensor(const VXImage* frames, size_t count);

// Tensor handle of a sound: float [channels, frame_count]; its data_tensor
// retained when set, else a copy of the samples. Null without samples.
vx_tensor_t* audio_tensor(const VXAudio& audio);
