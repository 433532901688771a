// Plain records the pipelines hand across the library's inner boundary, and
// the functions that build and release them. Buffers come from the C heap and
// go back to it only through the free functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vx {

// One 8-bit image: width x height x channels bytes, the channels of a pixel
// adjacent, pixels left to right, rows top to bottom (pixel (x, y) starts at
// (y * width + x) * channels). Null data means no image. Images the library
// makes own their buffer; images a caller puts into a configuration record
// stay the caller's.
struct Image {
    uint32_t width    = 0;
    uint32_t height   = 0;
    uint32_t channels = 0;
    uint8_t* data     = nullptr;
};

// One sound track: `sample_count` frames of `channels` interleaved 32-bit
// float values (all channels of a frame, then the next frame).
struct Audio {
    uint32_t sample_rate  = 0;
    uint32_t channels     = 0;
    uint64_t sample_count = 0;
    float* samples        = nullptr;
};

// The images of one image generation, each with its generation-info text.
struct ImageGenerationResult {
    struct Entry {
        Image image;                     // owns its pixels
        char* generation_info = nullptr; // NUL-terminated JSON text, owned
    };
    Entry* images = nullptr;
    int32_t count = 0;
};

// The product of one video generation.
struct VideoGenerationResult {
    Image* frames         = nullptr; // each frame owns its pixels
    int32_t frame_count   = 0;
    Audio* audio          = nullptr; // null without sound
    int32_t fps           = 0;
    char* generation_info = nullptr;
};

// The text form of a generation-info document: compact, UTF-8 as it is,
// invalid UTF-8 replaced by U+FFFD. Throws what the JSON library throws.
std::string generation_info_text(const nlohmann::json& document);

// A heap copy (with its NUL) of the document's text form; null when it
// cannot be made. The caller frees it.
char* copy_generation_info(const nlohmann::json& document);

// Moves `count` images and their documents into a new result in *out.
// Takes over the array and every pixel buffer in it whatever the outcome:
// on failure (null array, count below 1, null out, a document count other
// than count, an allocation or serialisation failure) all of it is freed.
bool make_image_generation_result(Image* images, int32_t count, const std::vector<nlohmann::json>& infos,
                                  ImageGenerationResult** out);

// Each of these accepts null and then does nothing.
void free_images(Image* images, int32_t count); // every pixel buffer of the first count, then the array
void free_image(Image* image);                  // its pixels; all four fields become zero
void free_image_generation_result(ImageGenerationResult* result);
void free_video_generation_result(VideoGenerationResult* result);
void free_audio(Audio* audio);

namespace detail {
// The zero-filling allocator behind the result records (calloc). Tests
// replace it to reach the allocation-failure paths.
extern void* (*result_calloc)(size_t count, size_t size);
} // namespace detail

} // namespace vx
