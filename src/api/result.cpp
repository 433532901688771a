/*
 * Converts finished internal generation records into vx_result objects and implements the C
 * accessors that read them. The make functions take over a record, hand its pixel and sample
 * buffers to tensor handles, copy its texts, and leave the emptied record to its free function.
 * The accessors clear the last error first, so a caller can tell an ordinary empty answer from a
 * failure by looking at that error afterwards. The stacked video tensor is the exception to the
 * no-copy path: it is assembled from the frame handles on first request, under the result's lock,
 * and then kept in the result.
 */
#include "api/result.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/api_error.h"

namespace {

constexpr int kU8  = 1;
constexpr int kF32 = 4;

// Deleter for unique_ptr, so the record goes back through its own free function on each return
// path and also when an allocation throws.
struct ImageResultFree {
    void operator()(vx::ImageGenerationResult* r) const { vx::free_image_generation_result(r); }
};
struct VideoResultFree {
    void operator()(vx::VideoGenerationResult* r) const { vx::free_video_generation_result(r); }
};

// A handle over the image's pixels; the image's pointer is cleared first, so
// the buffer has exactly one owner whatever happens.
vx::api::TensorRef take_pixels(vx::Image& image) {
    void* pixels = image.data;
    image.data   = nullptr;
    // Channels come first in the shape, then width, then height: an RGB image 512 wide and 768
    // high becomes {3, 512, 768}.
    return vx::api::TensorRef(vx::api::own_tensor(
        kU8, {int64_t(image.channels), int64_t(image.width), int64_t(image.height)}, pixels));
}

// The frames as one tensor [channels, width, height, frames] of the first
// frame's type; false when the frames differ in type or shape.
bool build_video_tensor(const std::vector<vx::api::TensorRef>& frames, vx::api::TensorRef* out) {
    // front() needs a non-empty list; vx_result_get_video rejects a result without frames before
    // calling.
    const vx_tensor_t* first = frames.front().get();
    for (const vx::api::TensorRef& frame : frames) {
        if (frame.get()->type != first->type || frame.get()->shape != first->shape) {
            return false;
        }
    }
    // The frame count becomes the last dimension, so whole frames can be laid one after another:
    // 16 frames of {3, 512, 512} give {3, 512, 512, 16}, and dst advances 786432 bytes per U8
    // frame.
    vx::TensorShape shape = first->shape;
    shape.push_back(static_cast<int64_t>(frames.size()));
    vx::api::TensorRef video(vx::api::allocate_tensor(first->type, shape));
    uint8_t* dst = static_cast<uint8_t*>(video.get()->bytes());
    for (const vx::api::TensorRef& frame : frames) {
        const uint64_t bytes = frame.get()->byte_size;
        // An empty frame may have no buffer, and memcpy must not be given a null pointer even for
        // zero bytes.
        if (bytes != 0) {
            std::memcpy(dst, frame.get()->bytes(), static_cast<size_t>(bytes));
            dst += bytes;
        }
    }
    *out = std::move(video);
    return true;
}

// Accessor frame: clears the last error; a null result gives `none` with the message.
template <typename R, typename Read>
R read_result(const vx_result* result, R none, const char* missing, Read&& read) {
    vx::api::clear_error();
    if (result == nullptr) {
        vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, missing);
        return none;
    }
    // The reader runs only for a non-null result, so the accessors' lambdas can use the reference
    // freely. An error they set stays visible because the clearing happened before them.
    return read(*result);
}

constexpr const char* kResultRequired = "result is required";
constexpr const char* kBadIndex       = "invalid result or image index";

} // namespace

namespace vx {

bool make_image_result(ImageGenerationResult* internal_in, vx_result** out) {
    // Ownership is taken before the first check, so the early returns below free the record too.
    std::unique_ptr<ImageGenerationResult, ImageResultFree> internal(internal_in);
    if (out == nullptr) {
        return false;
    }
    *out = nullptr;
    if (internal == nullptr) {
        return false;
    }
    auto result  = std::make_unique<vx_result>();
    result->kind = vx_result::kImages;
    // A null array counts as no images; the call then still succeeds with an empty result.
    const int32_t count = internal->images != nullptr ? internal->count : 0;
    result->images.reserve(static_cast<size_t>(count));
    result->infos.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        ImageGenerationResult::Entry& entry = internal->images[i];
        result->images.push_back(take_pixels(entry.image));
        // Pushed in step with images, so one index addresses both lists. A missing text becomes an
        // empty string, because a std::string cannot be built from null.
        result->infos.emplace_back(entry.generation_info != nullptr ? entry.generation_info : "");
    }
    *out = result.release();
    return true;
}

bool make_image_result(Image* images, int32_t count, const std::vector<nlohmann::json>& infos, vx_result** out) {
    // Cleared here as well, because a failure to build the internal record returns before the
    // other overload could do it.
    if (out != nullptr) {
        *out = nullptr;
    }
    ImageGenerationResult* internal = nullptr;
    if (!make_image_generation_result(images, count, infos, &internal)) {
        return false;
    }
    // A null out is passed on deliberately unhandled: the other overload frees the record and
    // returns false.
    return make_image_result(internal, out);
}

bool make_video_result(VideoGenerationResult* internal_in, vx_result** out) {
    std::unique_ptr<VideoGenerationResult, VideoResultFree> internal(internal_in);
    if (out == nullptr) {
        return false;
    }
    *out = nullptr;
    if (internal == nullptr) {
        return false;
    }
    auto result  = std::make_unique<vx_result>();
    result->kind = vx_result::kVideo;
    result->fps  = internal->fps;
    const int32_t count = internal->frames != nullptr ? internal->frame_count : 0;
    result->images.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        result->images.push_back(take_pixels(internal->frames[i]));
    }
    // Added even when there are no frames or no text, since vx_result_get_generation_info reads
    // front() for every frame of a video.
    result->infos.emplace_back(internal->generation_info != nullptr ? internal->generation_info : "");
    if (internal->audio != nullptr) {
        Audio& audio   = *internal->audio;
        void* samples  = audio.samples;
        // Same handover as in take_pixels: the record must no longer point at the samples when it
        // is freed at the end of this function.
        audio.samples  = nullptr;
        result->audio_tensor = api::TensorRef(
            api::own_tensor(kF32, {int64_t(audio.channels), int64_t(audio.sample_count)}, samples));
        result->audio.sample_rate = audio.sample_rate;
        result->audio.samples     = const_cast<vx_tensor_t*>(result->audio_tensor.get());
    }
    *out = result.release();
    return true;
}

} // namespace vx

// The texts and the audio and video structs returned by the accessors live inside the object and
// end with it. Null is accepted, as delete does nothing for it.
extern "C" void vx_result_free(vx_result* result) { delete result; }

extern "C" int32_t vx_result_get_kind(const vx_result* result) {
    // The fallback 0 is neither kImages nor kVideo, so it cannot be mistaken for a real kind.
    return read_result(result, int32_t(0), kResultRequired,
                       [](const vx_result& r) { return static_cast<int32_t>(r.kind); });
}

extern "C" size_t vx_result_get_image_count(const vx_result* result) {
    // For a video this is the number of frames.
    return read_result(result, size_t(0), kResultRequired, [](const vx_result& r) { return r.images.size(); });
}

extern "C" vx_tensor_t* vx_result_get_image(const vx_result* result, size_t index) {
    return read_result(result, static_cast<vx_tensor_t*>(nullptr), kBadIndex,
                       [index](const vx_result& r) -> vx_tensor_t* {
                           // With 3 images the valid indices are 0 to 2. A bad index and a null
                           // result share the message but differ in status: out of range against
                           // invalid argument.
                           if (index >= r.images.size()) {
                               vx::api::error(VX_STATUS_OUT_OF_RANGE, nullptr, kBadIndex);
                               return nullptr;
                           }
                           return const_cast<vx_tensor_t*>(r.images[index].get());
                       });
}

extern "C" const char* vx_result_get_generation_info(const vx_result* result, size_t index) {
    return read_result(result, static_cast<const char*>(nullptr), kBadIndex,
                       [index](const vx_result& r) -> const char* {
                           // The bound is the image count, not the number of texts, because a
                           // video with many frames holds a single text.
                           if (index >= r.images.size()) {
                               vx::api::error(VX_STATUS_OUT_OF_RANGE, nullptr, kBadIndex);
                               return nullptr;
                           }
                           if (r.images[index].get() == nullptr) {
                               return nullptr;
                           }
                           // A video has one text for all its frames.
                           return r.kind == vx_result::kVideo ? r.infos.front().c_str() : r.infos[index].c_str();
                       });
}

extern "C" const vx_audio_t* vx_result_get_audio(const vx_result* result) {
    return read_result(result, static_cast<const vx_audio_t*>(nullptr), kResultRequired,
                       [](const vx_result& r) -> const vx_audio_t* {
                           // A result without sound answers null with no error set, unlike a null
                           // result.
                           return r.audio_tensor.get() != nullptr ? &r.audio : nullptr;
                       });
}

extern "C" int32_t vx_result_get_fps(const vx_result* result) {
    // Image results keep the default of 0, so 0 signals a failure only when the last error is set.
    return read_result(result, int32_t(0), kResultRequired, [](const vx_result& r) { return r.fps; });
}

extern "C" const vx_video_t* vx_result_get_video(vx_result* result) {
    vx::api::clear_error();
    if (result == nullptr) {
        vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, kResultRequired);
        return nullptr;
    }
    if (result->kind != vx_result::kVideo) {
        vx::api::error(VX_STATUS_WRONG_TYPE, nullptr, "result is not a video");
        return nullptr;
    }
    // No exception may leave a C function, so everything that can throw, including taking the
    // lock, sits inside this block.
    try {
        // When two threads ask at once, the second waits and then finds the finished tensor. The
        // other accessors don't touch the video fields and need no lock.
        std::lock_guard<std::mutex> lock(result->lock);
        if (result->video_tensor.get() != nullptr) {
            return &result->video;
        }
        if (result->images.empty()) {
            vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "video has no frames");
            return nullptr;
        }
        vx::api::TensorRef video;
        if (!build_video_tensor(result->images, &video)) {
            vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "video frames must have identical shapes and types");
            return nullptr;
        }
        // Stored only after a complete build, so a failed attempt leaves the handle empty and a
        // later call tries again.
        result->video_tensor = std::move(video);
        result->video.frames = const_cast<vx_tensor_t*>(result->video_tensor.get());
        result->video.fps    = result->fps;
        // A copy of the struct, whose samples still point at the tensor held by audio_tensor;
        // without sound it is all zero.
        result->video.audio  = result->audio;
        return &result->video;
    } catch (const std::bad_alloc&) {
        // Must come before the std::exception handler, which would otherwise catch bad_alloc and
        // report the wrong status.
        vx::api::error(VX_STATUS_OUT_OF_MEMORY, nullptr, "out of memory");
    } catch (const std::exception& e) {
        vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, e.what());
    } catch (...) {
        vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "unexpected exception");
    }
    return nullptr;
}
