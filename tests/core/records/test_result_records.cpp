/*
 * Checks how result records take over images made by the caller, turn JSON documents into C
 * strings and give all of it back to the heap. Two helpers build the images and documents, and the
 * record builder consumes the images whether it succeeds or refuses, so each call gets a fresh
 * array. Allocation failures are produced by swapping the library's allocation hook, which is
 * shared global state and has to be restored before the next test. The free functions are then run
 * on null, partly filled and complete records.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/result_records.h"

namespace {

// A heap array of `count` 2x1 RGB images, each pixel buffer filled with its index.
vx::Image* make_images(int count) {
    // Arrays and pixels come from the C heap because their ownership passes to the library, and
    // the tests release some of them with std::free themselves.
    auto* images = static_cast<vx::Image*>(std::calloc(count, sizeof(vx::Image)));
    for (int i = 0; i < count; ++i) {
        images[i].width    = 2;
        images[i].height   = 1;
        images[i].channels = 3;
        // 2 x 1 pixels with 3 channels take 6 bytes.
        images[i].data     = static_cast<uint8_t*>(std::malloc(6));
        std::memset(images[i].data, i, 6);
    }
    return images;
}

std::vector<nlohmann::json> make_infos(int count) {
    std::vector<nlohmann::json> infos;
    for (int i = 0; i < count; ++i) {
        // The seed differs per image, so a text can be matched to its entry. The keys are
        // deliberately not in alphabetical order here, while the expected texts are.
        infos.push_back({{"kind", "image"}, {"seed", std::to_string(100 + i)}, {"cfg", 7.0}});
    }
    return infos;
}

// Lets the first `allowed` result allocations succeed and fails the rest.
struct FailingAllocations {
    // Static because the hook is a plain function pointer and cannot carry an object. The counter
    // is therefore shared, and only one guard should be active at a time.
    static inline int remaining = 0;
    static void* calloc_or_fail(size_t count, size_t size) {
        // With 2 allowed, the first two calls see 2 and 1 and succeed, the third sees 0 and fails.
        // The counter then goes negative, so every later call fails as well.
        if (remaining-- <= 0) {
            return nullptr;
        }
        return std::calloc(count, size);
    }
    // This initialiser runs before the constructor body installs the failing hook, so it saves the
    // function that was there before.
    void* (*saved)(size_t, size_t) = vx::detail::result_calloc;
    explicit FailingAllocations(int allowed) {
        remaining                 = allowed;
        vx::detail::result_calloc = &calloc_or_fail;
    }
    ~FailingAllocations() { vx::detail::result_calloc = saved; }
};

// Leaks and double frees on these paths are reported by the address sanitizer build.
TEST(ResultRecords, MakeImageResultMovesImagesAndTexts) {
    vx::Image* images = make_images(3);
    // The pointer is noted before the call because the array is gone afterwards. Finding the same
    // address in the record shows that the pixels were moved and not copied.
    uint8_t* pixels1  = images[1].data;
    vx::ImageGenerationResult* result = nullptr;
    ASSERT_TRUE(vx::make_image_generation_result(images, 3, make_infos(3), &result));
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->count, 3);
    EXPECT_EQ(result->images[1].image.data, pixels1);
    EXPECT_EQ(result->images[1].image.width, 2u);
    EXPECT_EQ(result->images[1].image.channels, 3u);
    EXPECT_EQ(result->images[2].image.data[5], 2);
    EXPECT_STREQ(result->images[0].generation_info, R"({"cfg":7.0,"kind":"image","seed":"100"})");
    EXPECT_STREQ(result->images[2].generation_info, R"({"cfg":7.0,"kind":"image","seed":"102"})");
    vx::free_image_generation_result(result);
}

TEST(ResultRecords, MakeImageResultRejectsBadArguments) {
    vx::ImageGenerationResult* result = nullptr;
    EXPECT_FALSE(vx::make_image_generation_result(nullptr, 2, make_infos(2), &result));
    // Count 0 frees only the array: its one entry's buffer stays the caller's.
    vx::Image* single = make_images(1);
    // The call frees the array that holds this pointer, so it has to be saved first or the pixels
    // could no longer be released.
    uint8_t* pixels   = single[0].data;
    EXPECT_FALSE(vx::make_image_generation_result(single, 0, {}, &result));
    std::free(pixels);
    // Three images with two documents, or no out-pointer: everything is freed.
    EXPECT_FALSE(vx::make_image_generation_result(make_images(3), 3, make_infos(2), &result));
    EXPECT_FALSE(vx::make_image_generation_result(make_images(2), 2, make_infos(2), nullptr));
    // None of the refusals may write to the out-pointer.
    EXPECT_EQ(result, nullptr);
}

TEST(ResultRecords, EveryAllocationFailureFreesEverything) {
    // Allocations in order: record, entry array, then one text per image.
    const int count = 3;
    // Success takes 2 + 3 = 5 allocations, so allowing 0 to 4 makes each of them in turn the first
    // to fail.
    for (int allowed = 0; allowed < 2 + count; ++allowed) {
        FailingAllocations failing(allowed);
        vx::ImageGenerationResult* result = nullptr;
        // The helpers call std::calloc and std::malloc directly, so building the inputs does not
        // use up the allowance.
        EXPECT_FALSE(vx::make_image_generation_result(make_images(count), count, make_infos(count), &result))
            << allowed;
        EXPECT_EQ(result, nullptr);
    }
    // Copying a text goes through the same hook and reports failure as null.
    FailingAllocations none(0);
    EXPECT_EQ(vx::copy_generation_info(nlohmann::json{{"a", 1}}), nullptr);
}

TEST(ResultRecords, GenerationInfoTextForm) {
    // The bytes c3 a9 are a valid two-byte character, while ff cannot occur in UTF-8. The JSON
    // library throws on such a byte by default, so the copy has to ask for replacement, which
    // gives ef bf bd.
    const nlohmann::json doc = {{"prompt", std::string("caf\xc3\xa9 \xff") + "\"q\"\n"},
                                {"b", 1.5},
                                {"a", nullptr},
                                {"inf", std::numeric_limits<double>::infinity()}};
    char* text = vx::copy_generation_info(doc);
    ASSERT_NE(text, nullptr);
    // Compact, keys in order, UTF-8 kept, invalid bytes replaced, non-finite as null.
    EXPECT_STREQ(text, "{\"a\":null,\"b\":1.5,\"inf\":null,\"prompt\":\"caf\xc3\xa9 \xef\xbf\xbd\\\"q\\\"\\n\"}");
    // The text belongs to the caller and is released with free.
    std::free(text);
}

TEST(ResultRecords, FreeFunctions) {
    // The count says 3, yet a null array must not be read.
    vx::free_images(nullptr, 3);
    vx::free_image(nullptr);
    vx::free_image_generation_result(nullptr);
    vx::free_video_generation_result(nullptr);
    vx::free_audio(nullptr);

    vx::Image empty{4, 4, 3, nullptr};
    vx::free_image(&empty);
    // Freeing also resets the dimensions, so an emptied image does not claim pixels it no longer
    // has.
    EXPECT_EQ(empty.width + empty.height + empty.channels, 0u);
    vx::Image* owned = make_images(1);
    vx::free_image(owned);
    // Only the pixels are freed, not the struct, which is why it can still be read here and is
    // released separately. The cleared pointer keeps a second call from freeing the pixels again.
    EXPECT_EQ(owned->data, nullptr);
    std::free(owned);

    // A video without sound, then one with sound.
    for (bool with_audio : {false, true}) {
        // calloc leaves the audio pointer null, which is what the pass without sound relies on.
        auto* video            = static_cast<vx::VideoGenerationResult*>(std::calloc(1, sizeof(vx::VideoGenerationResult)));
        video->frames          = make_images(2);
        video->frame_count     = 2;
        video->fps             = 16;
        video->generation_info = vx::copy_generation_info(nlohmann::json{{"kind", "video"}});
        if (with_audio) {
            video->audio               = static_cast<vx::Audio*>(std::calloc(1, sizeof(vx::Audio)));
            video->audio->channels     = 2;
            video->audio->sample_count = 8;
            // sample_count is per channel, so 2 channels of 8 samples need 16 floats.
            video->audio->samples      = static_cast<float*>(std::calloc(16, sizeof(float)));
        }
        // Nothing else in the loop frees the frames, their pixels, the text or the audio, so this
        // one call has to release them all.
        vx::free_video_generation_result(video);
    }
}

} // namespace
