// Result objects: the handover of internal results (pixels and samples move
// into the handles without a copy), the accessors with their failures, the
// video view built once, and freeing. Also the Canny call, which hands out a
// new handle the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/result.h"
#include "core/records/result_records.h"

namespace {

// A heap image whose bytes count up from `first`.
vx::Image heap_image(uint32_t width, uint32_t height, uint32_t channels, uint8_t first) {
    // The buffer comes from malloc because a result takes it over and has to release it later, so
    // memory from new or a vector would not do here. Size is width x height x channels with no
    // padding between rows.
    vx::Image image{width, height, channels, static_cast<uint8_t*>(std::malloc(width * height * channels))};
    for (uint32_t i = 0; i < width * height * channels; ++i) {
        // The cast wraps past 255, so a large `first` still gives defined bytes. Byte k holds
        // first + k, which lets the tests work out any expected pixel by hand.
        image.data[i] = static_cast<uint8_t>(first + i);
    }
    return image;
}

// Info texts are released together with the record that receives them, so a string literal cannot
// be stored there directly. The extra byte holds the terminator.
char* heap_text(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
}

// Reads the axes from 0 upwards, so an image comes out as {channels, width, height} and a whole
// shape can be compared in one expectation.
std::vector<int64_t> shape_of(const vx_tensor_t* t) {
    std::vector<int64_t> shape;
    for (uint64_t axis = 0; axis < vx_tensor_rank(t); ++axis) {
        shape.push_back(vx_tensor_dim(t, axis));
    }
    return shape;
}

// Lets a unique_ptr own the C handle, so a result is freed even when an ASSERT leaves the test
// early.
struct ResultFree {
    void operator()(vx_result* r) const { vx_result_free(r); }
};
using Result = std::unique_ptr<vx_result, ResultFree>;

// The four images have widths 5 to 8 and first bytes 0, 10, 20 and 30, so a swapped or repeated
// entry would show in both the shape and the pixels.
TEST(ResultObjects, ImageResultTakesOverPixelsAndAnswersItsAccessors) {
    // calloc zeroes the record, so every field the test does not set is null or 0. The entries
    // without an info text depend on this.
    auto* internal   = static_cast<vx::ImageGenerationResult*>(std::calloc(1, sizeof(vx::ImageGenerationResult)));
    internal->count  = 4;
    internal->images = static_cast<vx::ImageGenerationResult::Entry*>(std::calloc(4, sizeof(vx::ImageGenerationResult::Entry)));
    // Pixel addresses are noted before the handover, because `internal` belongs to the maker
    // afterwards and must not be read again.
    std::vector<const void*> pixels;
    for (int i = 0; i < 4; ++i) {
        internal->images[i].image = heap_image(5 + i, 3, 3, static_cast<uint8_t>(10 * i));
        pixels.push_back(internal->images[i].image.data);
    }
    internal->images[0].generation_info = heap_text("{\"seed\":\"7\"}");
    internal->images[2].generation_info = heap_text("{\"seed\":\"9\"}"); // 1 and 3 have none

    vx_result* raw = nullptr;
    ASSERT_TRUE(vx::make_image_result(internal, &raw));
    Result result(raw);
    EXPECT_EQ(vx_result_get_kind(result.get()), 1);
    ASSERT_EQ(vx_result_get_image_count(result.get()), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const vx_tensor_t* image = vx_result_get_image(result.get(), i);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(vx_tensor_type(image), 1);
        EXPECT_EQ(shape_of(image), (std::vector<int64_t>{3, int64_t(5 + i), 3}));
        EXPECT_EQ(vx_tensor_data(image), pixels[i]) << "pixels were copied";
        // Byte 1 of image i is 10 * i + 1, for example 21 for image 2.
        EXPECT_EQ(static_cast<const uint8_t*>(vx_tensor_data(image))[1], 10 * i + 1);
    }
    EXPECT_STREQ(vx_result_get_generation_info(result.get(), 0), "{\"seed\":\"7\"}");
    // An image without a text answers an empty string. Null is kept for a bad index, so a caller
    // can tell the two apart.
    EXPECT_STREQ(vx_result_get_generation_info(result.get(), 1), "");
    EXPECT_STREQ(vx_result_get_generation_info(result.get(), 2), "{\"seed\":\"9\"}");
    EXPECT_STREQ(vx_get_last_error(), "");
    // Asking an image result for fps or audio is not a failure: the answer is 0 or null and the
    // last error stays empty. Only the error text separates "has none" from "refused".
    EXPECT_EQ(vx_result_get_fps(result.get()), 0);
    EXPECT_EQ(vx_result_get_audio(result.get()), nullptr);
    EXPECT_STREQ(vx_get_last_error(), "");

    // Refusals: each leaves its reason and a later good call clears it.
    EXPECT_EQ(vx_result_get_image(result.get(), 4), nullptr);
    EXPECT_STREQ(vx_get_last_error(), "invalid result or image index");
    EXPECT_EQ(vx_result_get_generation_info(result.get(), 4), nullptr);
    EXPECT_STREQ(vx_get_last_error(), "invalid result or image index");
    EXPECT_EQ(vx_result_get_video(result.get()), nullptr);
    EXPECT_STREQ(vx_get_last_error(), "result is not a video");
    EXPECT_EQ(vx_result_get_kind(result.get()), 1);
    EXPECT_STREQ(vx_get_last_error(), "");

    // A retained image outlives the result.
    vx_tensor_t* kept = vx_tensor_retain(vx_result_get_image(result.get(), 3));
    result.reset();
    // Image 3 starts at 30, so its byte 4 is 34.
    EXPECT_EQ(static_cast<const uint8_t*>(vx_tensor_data(kept))[4], 34);
    vx_tensor_free(kept);
}

TEST(ResultObjects, NullResultAndNullArguments) {
    // `answers_nothing` makes the call and returns true when the accessor gave its zero or null,
    // which lets accessors with different return types share one table.
    struct Case {
        const char* name;
        std::function<bool()> answers_nothing;
        const char* last_error;
    };
    // Accessors that take an index report a null result with the same text as a bad index; the
    // others say that the result is required.
    const Case cases[] = {
        {"kind", [] { return vx_result_get_kind(nullptr) == 0; }, "result is required"},
        {"count", [] { return vx_result_get_image_count(nullptr) == 0; }, "result is required"},
        {"image", [] { return vx_result_get_image(nullptr, 0) == nullptr; }, "invalid result or image index"},
        {"info", [] { return vx_result_get_generation_info(nullptr, 0) == nullptr; }, "invalid result or image index"},
        {"audio", [] { return vx_result_get_audio(nullptr) == nullptr; }, "result is required"},
        {"fps", [] { return vx_result_get_fps(nullptr) == 0; }, "result is required"},
        {"video", [] { return vx_result_get_video(nullptr) == nullptr; }, "result is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.answers_nothing());
        EXPECT_STREQ(vx_get_last_error(), c.last_error);
    }
    // Freeing null must simply return; the check is that the test gets past this line.
    vx_result_free(nullptr);

    // The makers free what they are given when they cannot hand it on.
    vx_result* out = reinterpret_cast<vx_result*>(&out);
    EXPECT_FALSE(vx::make_image_result(static_cast<vx::ImageGenerationResult*>(nullptr), &out));
    EXPECT_EQ(out, nullptr);
    auto* internal = static_cast<vx::ImageGenerationResult*>(std::calloc(1, sizeof(vx::ImageGenerationResult)));
    internal->images = static_cast<vx::ImageGenerationResult::Entry*>(std::calloc(1, sizeof(vx::ImageGenerationResult::Entry)));
    internal->count  = 1;
    internal->images[0].image = heap_image(2, 2, 3, 0);
    // Ownership passes with the call whether it succeeds or not. Freeing `internal` here as well
    // would release it twice.
    EXPECT_FALSE(vx::make_image_result(internal, nullptr)); // freed (the leak checker would tell)
    // This record has a text but no frames and no audio, so the cleanup also has to cope with null
    // members.
    auto* video = static_cast<vx::VideoGenerationResult*>(std::calloc(1, sizeof(vx::VideoGenerationResult)));
    video->generation_info = heap_text("{}");
    EXPECT_FALSE(vx::make_video_result(video, nullptr));
}

// This maker takes a plain image array plus one JSON document per image, paired by position.
TEST(ResultObjects, ImageResultFromImagesAndDocuments) {
    // The array and each image's pixels are separate allocations, and all of them go to the maker.
    auto* images = static_cast<vx::Image*>(std::calloc(2, sizeof(vx::Image)));
    images[0]    = heap_image(4, 2, 1, 0);
    images[1]    = heap_image(4, 2, 4, 50);
    const void* second = images[1].data;
    const std::vector<nlohmann::json> infos = {{{"kind", "upscale"}, {"upscale_factor", 4}}, {{"kind", "adetailer"}}};
    vx_result* raw = nullptr;
    ASSERT_TRUE(vx::make_image_result(images, 2, infos, &raw));
    Result result(raw);
    ASSERT_EQ(vx_result_get_image_count(result.get()), 2u);
    EXPECT_EQ(shape_of(vx_result_get_image(result.get(), 0)), (std::vector<int64_t>{1, 4, 2}));
    EXPECT_EQ(shape_of(vx_result_get_image(result.get(), 1)), (std::vector<int64_t>{4, 4, 2}));
    EXPECT_EQ(vx_tensor_data(vx_result_get_image(result.get(), 1)), second);
    // Texts are parsed before comparing, so key order and spacing in the stored document do not
    // matter.
    EXPECT_EQ(nlohmann::json::parse(vx_result_get_generation_info(result.get(), 0)), infos[0]);
    EXPECT_EQ(nlohmann::json::parse(vx_result_get_generation_info(result.get(), 1)), infos[1]);

    // A document count that does not match: nothing is made, everything freed.
    auto* more = static_cast<vx::Image*>(std::calloc(1, sizeof(vx::Image)));
    more[0]    = heap_image(2, 2, 3, 0);
    vx_result* none = nullptr;
    EXPECT_FALSE(vx::make_image_result(more, 1, infos, &none));
    EXPECT_EQ(none, nullptr);
}

// Builds 4 x 2 RGB frames of 24 bytes each. Frame i starts at 100 + 24 * i, so the values run on
// from frame to frame: 100 to 123, 124 to 147, 148 to 171.
vx::VideoGenerationResult* heap_video(int32_t frames, bool sound) {
    auto* video        = static_cast<vx::VideoGenerationResult*>(std::calloc(1, sizeof(vx::VideoGenerationResult)));
    video->frames      = static_cast<vx::Image*>(std::calloc(frames, sizeof(vx::Image)));
    video->frame_count = frames;
    for (int32_t i = 0; i < frames; ++i) {
        video->frames[i] = heap_image(4, 2, 3, static_cast<uint8_t>(100 + 24 * i));
    }
    video->fps             = 24;
    video->generation_info = heap_text("{\"kind\":\"video\"}");
    // Without sound the audio pointer keeps the null from calloc, which is how a silent video is
    // expressed.
    if (sound) {
        video->audio               = static_cast<vx::Audio*>(std::calloc(1, sizeof(vx::Audio)));
        video->audio->sample_rate  = 16000;
        video->audio->channels     = 2;
        video->audio->sample_count = 5;
        // sample_count is per channel, so 2 channels of 5 samples need 10 floats.
        video->audio->samples      = static_cast<float*>(std::calloc(10, sizeof(float)));
        video->audio->samples[9]   = 0.5f;
    }
    return video;
}

TEST(ResultObjects, VideoResultWithSoundAndItsFramesTensor) {
    vx::VideoGenerationResult* internal = heap_video(3, true);
    const void* samples                  = internal->audio->samples;
    const void* frame1                   = internal->frames[1].data;
    vx_result* raw                       = nullptr;
    ASSERT_TRUE(vx::make_video_result(internal, &raw));
    Result result(raw);
    EXPECT_EQ(vx_result_get_kind(result.get()), 2);
    EXPECT_EQ(vx_result_get_fps(result.get()), 24);
    ASSERT_EQ(vx_result_get_image_count(result.get()), 3u);
    EXPECT_EQ(vx_tensor_data(vx_result_get_image(result.get(), 1)), frame1);
    // One text for the whole video, whatever the index.
    const char* info = vx_result_get_generation_info(result.get(), 0);
    EXPECT_STREQ(info, "{\"kind\":\"video\"}");
    // Compares pointers, not text: each index must answer the very same string.
    EXPECT_EQ(vx_result_get_generation_info(result.get(), 2), info);

    const vx_audio_t* audio = vx_result_get_audio(result.get());
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->sample_rate, 16000u);
    EXPECT_EQ(vx_tensor_type(audio->samples), 4);
    // Samples are laid out as {channels, samples per channel}.
    EXPECT_EQ(shape_of(audio->samples), (std::vector<int64_t>{2, 5}));
    EXPECT_EQ(vx_tensor_data(audio->samples), samples) << "samples were copied";

    const vx_video_t* video = vx_result_get_video(result.get());
    ASSERT_NE(video, nullptr);
    // Frames are joined along a new last axis: {channels, width, height, frames}. The first 3 is
    // the channels, the last 3 the frames.
    EXPECT_EQ(shape_of(video->frames), (std::vector<int64_t>{3, 4, 2, 3}));
    EXPECT_EQ(video->fps, 24);
    // The view shares the sample tensor with the audio accessor instead of making a second one.
    EXPECT_EQ(video->audio.samples, audio->samples);
    const auto* bytes = static_cast<const uint8_t*>(vx_tensor_data(video->frames));
    EXPECT_EQ(bytes[0], 100);
    EXPECT_EQ(bytes[24], 124); // the second frame follows the 24 bytes of the first
    // The last of the 72 bytes: frame 2 starts at offset 48 with value 148, so its byte 23 is 171.
    EXPECT_EQ(bytes[48 + 23], static_cast<uint8_t>(148 + 23));
    // Built once: the same record and tensor on the next call.
    EXPECT_EQ(vx_result_get_video(result.get()), video);
    EXPECT_EQ(video->frames, vx_result_get_video(result.get())->frames);
}

// Both results are made without complaint; the refusal comes only when the joined view is asked
// for.
TEST(ResultObjects, VideoViewRefusals) {
    vx_result* raw = nullptr;
    ASSERT_TRUE(vx::make_video_result(heap_video(0, false), &raw));
    Result silent_empty(raw);
    // A silent video answers null without an error, unlike the missing frames below.
    EXPECT_EQ(vx_result_get_audio(silent_empty.get()), nullptr);
    EXPECT_STREQ(vx_get_last_error(), "");
    EXPECT_EQ(vx_result_get_video(silent_empty.get()), nullptr);
    EXPECT_STREQ(vx_get_last_error(), "video has no frames");

    vx::VideoGenerationResult* uneven = heap_video(2, false);
    // The old pixels are freed before the frame is overwritten, since nothing else would point to
    // them afterwards.
    std::free(uneven->frames[1].data);
    // 2 x 4 x 3 and 4 x 2 x 3 are both 24 bytes, so comparing sizes alone would let this frame
    // through.
    uneven->frames[1] = heap_image(2, 4, 3, 0); // the same bytes in another shape
    ASSERT_TRUE(vx::make_video_result(uneven, &raw));
    Result mixed(raw);
    EXPECT_EQ(vx_result_get_video(mixed.get()), nullptr);
    EXPECT_STREQ(vx_get_last_error(), "video frames must have identical shapes and types");
}

TEST(ResultObjects, CannyGivesANewHandleAndLeavesTheInput) {
    // A bright right half: one vertical edge.
    std::vector<uint8_t> pixels(3 * 8 * 8, 0);
    for (int y = 0; y < 8; ++y) {
        for (int x = 4; x < 8; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Channels vary fastest, then x, then y, matching the extents {3, 8, 8}. Pixel x =
                // 4, y = 1 starts at (8 + 4) * 3 = 36.
                pixels[(y * 8 + x) * 3 + c] = 255;
            }
        }
    }
    const int64_t extents[] = {3, 8, 8};
    vx_tensor_t* input      = vx_tensor_create(1, 3, extents, pixels.data(), pixels.size());
    vx_tensor_t* edges      = nullptr;
    ASSERT_EQ(vx_preprocess_canny(input, 0.2f, 0.5f, 0.3f, 1.0f, false, &edges), VX_STATUS_OK);
    ASSERT_NE(edges, nullptr);
    EXPECT_NE(edges, input);
    EXPECT_EQ(shape_of(edges), (std::vector<int64_t>{3, 8, 8}));
    // `pixels` serves as the reference copy: the input must still equal it, and the edge image
    // must differ from it.
    EXPECT_EQ(std::memcmp(vx_tensor_data(input), pixels.data(), pixels.size()), 0) << "the input changed";
    EXPECT_NE(std::memcmp(vx_tensor_data(edges), pixels.data(), pixels.size()), 0);
    vx_tensor_free(edges);

    // A rank 2 float tensor breaks the image rule in both its type and its shape.
    const int64_t sound[]  = {1, 4};
    const float samples[4] = {};
    vx_tensor_t* not_image = vx_tensor_create(4, 2, sound, samples, sizeof(samples));
    struct Case {
        const char* name;
        const vx_tensor_t* image;
        bool with_out;
        const char* last_error;
    };
    const Case cases[] = {
        {"no output", input, false, "image and image_out are required"},
        {"no image", nullptr, true, "image and image_out are required"},
        {"not an image", not_image, true,
         "image requires U8 [channels,width,height], channels in [1,4], and positive dimensions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `out` starts as a non-null handle, so null afterwards shows that a refused call clears
        // its output. It only borrows the value of `input`, which is still freed once at the end.
        vx_tensor_t* out = input;
        EXPECT_EQ(vx_preprocess_canny(c.image, 0.2f, 0.5f, 0.3f, 1.0f, false, c.with_out ? &out : nullptr),
                  VX_STATUS_INVALID_ARGUMENT);
        EXPECT_STREQ(vx_get_last_error(), c.last_error);
        if (c.with_out) {
            EXPECT_EQ(out, nullptr);
        }
    }
    vx_tensor_free(not_image);
    vx_tensor_free(input);
}

} // namespace
