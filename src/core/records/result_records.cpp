/*
 * Builds result records on the C heap and releases them again. A JSON document is dumped to a
 * string and copied into a C buffer, while images change owner by pointer, without copying pixels.
 * Zero-filled allocations are what allow a partly filled result to go through the ordinary release
 * function, since free accepts null.
 */
#include "core/records/result_records.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace vx {

namespace detail {
namespace {
void* default_calloc(size_t count, size_t size) { return std::calloc(count, size); }
} // namespace
// A replacement must also return zeroed memory that std::free can release, because the release
// functions call std::free directly.
void* (*result_calloc)(size_t count, size_t size) = &default_calloc;
} // namespace detail

namespace {

char* copy_text(const std::string& text) {
    // The extra byte holds the NUL, which the memcpy brings along: "abc" takes 4 bytes.
    char* copy = static_cast<char*>(detail::result_calloc(text.size() + 1, 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

} // namespace

std::string generation_info_text(const nlohmann::json& document) {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

char* copy_generation_info(const nlohmann::json& document) {
    // Exceptions from the dump and a failed allocation both end as null, so nothing is thrown to
    // the caller.
    try {
        return copy_text(generation_info_text(document));
    } catch (...) {
        return nullptr;
    }
}

bool make_image_generation_result(Image* images, int32_t count, const std::vector<nlohmann::json>& infos,
                                  ImageGenerationResult** out) {
    if (images == nullptr) {
        return false;
    }
    if (count <= 0) {
        std::free(images);
        return false;
    }
    // Count is known to be positive here, so the cast to size_t cannot wrap.
    if (out == nullptr || infos.size() != static_cast<size_t>(count)) {
        free_images(images, count);
        return false;
    }
    auto* result = static_cast<ImageGenerationResult*>(detail::result_calloc(1, sizeof(ImageGenerationResult)));
    if (result == nullptr) {
        free_images(images, count);
        return false;
    }
    result->images =
        static_cast<ImageGenerationResult::Entry*>(detail::result_calloc(count, sizeof(ImageGenerationResult::Entry)));
    if (result->images == nullptr) {
        std::free(result);
        free_images(images, count);
        return false;
    }
    // Set before the loop so that a release halfway covers each entry; those not reached are still
    // zero.
    result->count = count;
    for (int32_t i = 0; i < count; ++i) {
        result->images[i].image = images[i];
        // Clearing the source leaves each pixel buffer with one owner. If the text fails at i = 1
        // of 3, free_images releases buffer 2 and the result releases buffers 0 and 1, with none
        // freed twice.
        images[i]               = Image{};
        char* text              = nullptr;
        // Caught here because an exception leaving the loop would skip the cleanup below.
        try {
            text = copy_text(generation_info_text(infos[i]));
        } catch (...) {
            text = nullptr;
        }
        if (text == nullptr) {
            // The entries filled so far (this one included) hold their pixels;
            // the rest are still in the source array.
            free_images(images, count);
            free_image_generation_result(result);
            return false;
        }
        result->images[i].generation_info = text;
    }
    // Just the array goes; its pixel buffers now belong to the result.
    std::free(images);
    *out = result;
    return true;
}

void free_images(Image* images, int32_t count) {
    if (images == nullptr) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        std::free(images[i].data);
        images[i].data = nullptr;
    }
    std::free(images);
}

// The Image structure itself is not freed, so it may be a local or a member.
void free_image(Image* image) {
    if (image == nullptr) {
        return;
    }
    std::free(image->data);
    *image = Image{};
}

void free_image_generation_result(ImageGenerationResult* result) {
    if (result == nullptr) {
        return;
    }
    if (result->images != nullptr) {
        for (int32_t i = 0; i < result->count; ++i) {
            std::free(result->images[i].image.data);
            std::free(result->images[i].generation_info);
        }
        std::free(result->images);
    }
    std::free(result);
}

void free_video_generation_result(VideoGenerationResult* result) {
    if (result == nullptr) {
        return;
    }
    if (result->frames != nullptr) {
        for (int32_t i = 0; i < result->frame_count; ++i) {
            std::free(result->frames[i].data);
            result->frames[i].data = nullptr;
        }
        std::free(result->frames);
    }
    free_audio(result->audio);
    std::free(result->generation_info);
    std::free(result);
}

// Frees the structure as well as the samples, so it must be its own C heap allocation, not a
// member of another record.
void free_audio(Audio* audio) {
    if (audio == nullptr) {
        return;
    }
    std::free(audio->samples);
    std::free(audio);
}

} // namespace vx
