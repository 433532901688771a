/*
 * Drives tensor handles through creation, access, sharing and release, then the views that
 * reinterpret a handle as an image, video frames, audio or preview images. The C-style calls
 * report failure by a null or zero result plus the text in vx_get_last_error, while the functions
 * in vx::api throw, so the tests check the two styles differently. Views and accessors hand out
 * pointers into the handle's own storage, so a handle has to outlive what was read from it.
 * Handles are reference counted: a retain needs a matching free.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/api_error.h"
#include "core/media/tensor_views.h"
#include "core/tensor/tensor_handle.h"

namespace {

// Releases a handle at the end of a test.
struct Owned {
    vx_tensor_t* t;
    // Runs on early exits from a failed ASSERT too. A null handle is accepted, which the bad-input
    // table of the image test relies on. Copying an Owned would free the same reference twice, so
    // the instances are built in place.
    ~Owned() { vx_tensor_free(t); }
};

std::vector<uint8_t> iota_bytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        // The values run 1, 8, 15 and so on, wrapping at 256: index 36 gives 253 and index 37
        // gives 260 - 256 = 4. Neighbours differ, so shifted data is noticed; the preview test
        // relies on the first byte being 1.
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return bytes;
}

} // namespace

TEST(TensorHandle, CreateFailuresLeaveTheirText) {
    const int64_t two[]      = {2, 3};
    const int64_t negative[] = {2, -1};
    // The product is 2^64, one more than 64 bits can hold, so the element count itself overflows.
    const int64_t wide[]     = {int64_t(1) << 32, int64_t(1) << 32};
    // 2^62 elements still count without overflow, but at 4 bytes each for type 4 they need 2^64
    // bytes, which reaches the later byte size check.
    const int64_t huge[]     = {int64_t(1) << 62};
    // Nine ones multiply to a single element, so the size of 1 passed with them is consistent and
    // the rank is the sole fault.
    const int64_t nine[]     = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const uint8_t bytes[64]  = {};
    struct Case {
        const char* name;
        int type;
        uint64_t rank;
        const int64_t* extents;
        const void* data;
        uint64_t size;
        const char* message;
    } cases[] = {
        {"rank 9", 1, 9, nine, bytes, 1, "invalid tensor shape"},
        {"extents missing", 1, 2, nullptr, bytes, 6, "invalid tensor shape"},
        {"wrong size", 1, 2, two, bytes, 5, "tensor data size does not match type and shape"},
        {"null data", 1, 2, two, nullptr, 6, "tensor data size does not match type and shape"},
        {"type 6", 6, 2, two, bytes, 6, "invalid tensor type"},
        {"type 0", 0, 2, two, bytes, 6, "invalid tensor type"},
        {"negative extent", 4, 2, negative, bytes, 0, "negative or overflowing tensor dimensions"},
        {"count overflow", 1, 2, wide, bytes, 0, "negative or overflowing tensor dimensions"},
        {"byte overflow", 4, 1, huge, bytes, 0, "tensor byte size overflow"},
    };
    // Each row breaks one thing, and the text is read straight after the call because the next
    // failure replaces it.
    for (const auto& c : cases) {
        EXPECT_EQ(vx_tensor_create(c.type, c.rank, c.extents, c.data, c.size), nullptr) << c.name;
        EXPECT_STREQ(vx_get_last_error(), c.message) << c.name;
    }
}

TEST(TensorHandle, TensorByteSizeChecksInOrder) {
    // 2 * 3 elements of 8 bytes make 48.
    EXPECT_EQ(vx::api::tensor_byte_size(5, {2, 3}), 48u);
    // An empty shape is a scalar: the product over no extents is 1, giving one 8-byte element.
    EXPECT_EQ(vx::api::tensor_byte_size(3, {}), 8u);
    EXPECT_EQ(vx::api::tensor_byte_size(2, {4, 0, 9}), 0u);
    // A zero extent keeps the product at 0, so later extents cannot overflow it.
    EXPECT_EQ(vx::api::tensor_byte_size(1, {0, int64_t(1) << 40, int64_t(1) << 40}), 0u);
    // The largest power of two that passes with one-byte elements; the last check below doubles it
    // and is refused.
    EXPECT_EQ(vx::api::tensor_byte_size(1, {int64_t(1) << 62}), uint64_t(1) << 62);
    // Returns the exception text so that the order of checks can be compared. An exception of
    // another type escapes the lambda and fails the test.
    auto message = [](int type, vx::TensorShape shape) {
        try {
            vx::api::tensor_byte_size(type, shape);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Parentheses matter here: they build nine extents of 1, while braces would give the two
    // extents 9 and 1.
    EXPECT_EQ(message(1, vx::TensorShape(9, 1)), "tensor rank must not exceed 8");
    EXPECT_EQ(message(9, {-1}), "negative or overflowing tensor dimensions"); // shape before type
    EXPECT_EQ(message(9, {2}), "invalid tensor type");
    // The count of 2^63 gets past the dimension check and is refused as a byte size, so the limit
    // lies below 2^63 even for one-byte elements.
    EXPECT_EQ(message(1, {int64_t(1) << 62, 2}), "tensor byte size overflow"); // 2^63 elements
}

TEST(TensorHandle, ScalarAndEmptyShapes) {
    const float value = 2.5f;
    // With rank 0 the extents pointer may be null, unlike the rank 2 case that is refused above.
    Owned scalar{vx_tensor_create(4, 0, nullptr, &value, 4)};
    ASSERT_NE(scalar.t, nullptr);
    EXPECT_EQ(vx_tensor_rank(scalar.t), 0u);
    EXPECT_EQ(vx_tensor_byte_size(scalar.t), 4u);
    EXPECT_EQ(vx_tensor_type(scalar.t), 4);
    ASSERT_NE(vx_tensor_data(scalar.t), nullptr);
    // The handle holds a copy, so its address must differ from the caller's variable.
    EXPECT_NE(vx_tensor_data(scalar.t), &value);
    EXPECT_EQ(*static_cast<float*>(vx_tensor_data(scalar.t)), 2.5f);

    const int64_t extents[] = {3, 0};
    // A zero extent means zero bytes, so null data with size 0 is a valid tensor and not a
    // failure.
    Owned empty{vx_tensor_create(1, 2, extents, nullptr, 0)};
    ASSERT_NE(empty.t, nullptr);
    // Null is the normal answer for an empty tensor. A caller can tell it from an error only by
    // the last error text, which stays empty.
    EXPECT_EQ(vx_tensor_data(empty.t), nullptr);
    EXPECT_STREQ(vx_get_last_error(), "");
    EXPECT_EQ(vx_tensor_dim(empty.t, 0), 3);
    EXPECT_EQ(vx_tensor_dim(empty.t, 1), 0);
    EXPECT_STREQ(vx_get_last_error(), "");
    // Axis 2 is past the end and yields 0, the same value as the real zero extent on axis 1; the
    // error text is what separates them.
    EXPECT_EQ(vx_tensor_dim(empty.t, 2), 0);
    EXPECT_STREQ(vx_get_last_error(), "invalid tensor axis");
}

TEST(TensorHandle, CopiesBytesOfEveryType) {
    const int64_t extents[] = {3, 2};
    // Indexed by type number, so entry 0 is a filler that the loop from 1 never reads.
    const int type_sizes[]  = {0, 1, 4, 8, 4, 8};
    for (int type = 1; type <= 5; ++type) {
        // Six elements per tensor: type 3, for example, gets 6 * 8 = 48 bytes.
        const auto bytes = iota_bytes(6 * type_sizes[type]);
        Owned t{vx_tensor_create(type, 2, extents, bytes.data(), bytes.size())};
        ASSERT_NE(t.t, nullptr) << type;
        EXPECT_EQ(vx_tensor_byte_size(t.t), bytes.size());
        // Comparing raw memory keeps the check independent of the element type; arbitrary float
        // patterns might include NaN, which is unequal to itself.
        EXPECT_EQ(std::memcmp(vx_tensor_data(t.t), bytes.data(), bytes.size()), 0) << type;
        // The storage alternatives must stay in the order of the type numbers, shifted by one:
        // type 4 sits at index 3. Reordering either breaks this.
        EXPECT_EQ(t.t->storage.index(), size_t(type - 1));
        EXPECT_EQ(vx_tensor_dim(t.t, 1), 2);
    }
}

TEST(TensorHandle, AccessorsRequireAHandle) {
    // Plants a known text first, so the next check proves that the accessor wrote its own.
    vx::api::error(VX_STATUS_FAILED, nullptr, "stale");
    EXPECT_EQ(vx_tensor_type(nullptr), 0);
    EXPECT_STREQ(vx_get_last_error(), "tensor is required");
    EXPECT_EQ(vx_tensor_rank(nullptr), 0u);
    EXPECT_EQ(vx_tensor_byte_size(nullptr), 0u);
    EXPECT_EQ(vx_tensor_data(nullptr), nullptr);
    EXPECT_EQ(vx_tensor_dim(nullptr, 0), 0);
    EXPECT_STREQ(vx_get_last_error(), "tensor is required");
    // Retain and free leave the last error alone.
    EXPECT_EQ(vx_tensor_retain(nullptr), nullptr);
    vx_tensor_free(nullptr);
    EXPECT_STREQ(vx_get_last_error(), "tensor is required");
}

// Under the address sanitizer an early or double free shows up here.
TEST(TensorHandle, RetainAndFreeAcrossThreads) {
    const uint8_t bytes[4] = {9, 8, 7, 6};
    const int64_t extents[] = {4};
    vx_tensor_t* t          = vx_tensor_create(1, 1, extents, bytes, 4);
    ASSERT_NE(t, nullptr);
    // Retain returns the same pointer with one more reference, so the free that follows leaves the
    // handle alive and its bytes readable.
    EXPECT_EQ(vx_tensor_retain(t), t);
    vx_tensor_free(t);
    EXPECT_EQ(static_cast<uint8_t*>(vx_tensor_data(t))[3], 6);

    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        // The reference is taken before the thread starts, so the thread owns one from its first
        // instruction and gives it back at its end.
        vx_tensor_retain(t);
        threads.emplace_back([t] {
            for (int i = 0; i < 10000; ++i) {
                // Four threads make 40,000 such pairs in total. A count that is not atomic would
                // lose updates and end at the wrong value or free early.
                vx_tensor_free(vx_tensor_retain(t));
            }
            vx_tensor_free(t);
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // One from creation, plus four for the threads, minus the four they freed. It is read before
    // the last free because the handle is gone afterwards.
    EXPECT_EQ(t->refcount.load(), 1);
    vx_tensor_free(t);
}

TEST(TensorHandle, InternalConstructors) {
    vx::api::TensorRef zeros(vx::api::allocate_tensor(4, {2, 2}));
    EXPECT_EQ(zeros.get()->byte_size, 16u);
    // std::get throws if the storage holds another element type, so this checks both the chosen
    // alternative and the zero fill.
    EXPECT_EQ(std::get<vx::Tensor<float>>(zeros.get()->storage).values(), std::vector<float>(4, 0.0f));
    // Internal constructors throw on a bad type where vx_tensor_create returns null and sets the
    // last error.
    EXPECT_THROW(vx::api::allocate_tensor(7, {2}), std::invalid_argument);

    void* block = std::malloc(3 * sizeof(int));
    static_cast<int*>(block)[2] = 42;
    vx::api::TensorRef owned(vx::api::own_tensor(2, {3}, block)); // the handle frees the block
    // Taken over, not copied.
    EXPECT_EQ(vx_tensor_data(owned.get()), block);
    EXPECT_EQ(static_cast<const int*>(vx_tensor_data(owned.get()))[2], 42);
    // The block is freed on failure too (the leak checker would complain otherwise).
    EXPECT_THROW(vx::api::own_tensor(0, {3}, std::malloc(3 * sizeof(int))), std::invalid_argument);
    EXPECT_THROW(vx::api::own_tensor(2, {-3}, std::malloc(3 * sizeof(int))), std::invalid_argument);
    // Three elements need a block, so null is refused here, while the zero extent below accepts
    // it.
    EXPECT_THROW(vx::api::own_tensor(2, {3}, nullptr), std::invalid_argument);
    vx::api::TensorRef nothing(vx::api::own_tensor(4, {0}, nullptr));
    EXPECT_EQ(nothing.get()->byte_size, 0u);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(TensorHandle, AllocationFailureIsOutOfMemory) {
    const int64_t extents[] = {int64_t(1) << 61};
    const uint8_t byte      = 0;
    // The claimed size matches the shape, 2^61 one-byte elements, so validation passes and the
    // allocation is what fails. It must fail before the copy starts, since only one source byte
    // exists. AddressSanitizer by default aborts on such a request, hence the guard.
    EXPECT_EQ(vx_tensor_create(1, 1, extents, &byte, uint64_t(1) << 61), nullptr);
    EXPECT_STREQ(vx_get_last_error(), "out of memory");
}
#endif

TEST(TensorViews, ImageView) {
    const auto bytes        = iota_bytes(3 * 8 * 6);
    const int64_t extents[] = {3, 8, 6};
    Owned t{vx_tensor_create(1, 3, extents, bytes.data(), bytes.size())};
    // The view borrows the pixels, as the pointer check below shows, so t has to stay alive while
    // image is used.
    const vx::Image image = vx::api::image_view(t.t);
    EXPECT_EQ(image.width, 8u);
    EXPECT_EQ(image.height, 6u);
    EXPECT_EQ(image.channels, 3u);
    EXPECT_EQ(image.data, vx_tensor_data(t.t));

    const int64_t five[] = {5, 8, 8};
    const int64_t flat[] = {3, 0, 8};
    const int64_t four[] = {3, 2, 2, 1};
    const auto big       = iota_bytes(5 * 8 * 8);
    // In order: five channels, a zero width, rank 4, float elements and a null handle. They share
    // one message, so the caller cannot tell which rule was broken.
    Owned bad[]          = {{vx_tensor_create(1, 3, five, big.data(), big.size())},
                            {vx_tensor_create(1, 3, flat, nullptr, 0)},
                            {vx_tensor_create(1, 4, four, bytes.data(), 12)},
                            {vx::api::allocate_tensor(4, {3, 8, 6})},
                            {nullptr}};
    for (const auto& b : bad) {
        EXPECT_THAT([&] { vx::api::image_view(b.t); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(
                        "image requires U8 [channels,width,height], channels in [1,4], and positive dimensions")));
    }
}

TEST(TensorViews, VideoFrames) {
    const auto bytes        = iota_bytes(3 * 4 * 2 * 5);
    const int64_t extents[] = {3, 4, 2, 5};
    Owned t{vx_tensor_create(1, 4, extents, bytes.data(), bytes.size())};
    // Frames are the last axis, so each one is a contiguous run of 3 * 4 * 2 = 24 bytes and frame
    // 2 starts at byte 48 of the same storage.
    const auto frames = vx::api::video_frames(t.t);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].width, 4u);
        EXPECT_EQ(frames[k].height, 2u);
        EXPECT_EQ(frames[k].channels, 3u);
        EXPECT_EQ(frames[k].data, static_cast<uint8_t*>(vx_tensor_data(t.t)) + 24 * k);
    }
    const int64_t image[] = {3, 4, 2};
    Owned not_video{vx_tensor_create(1, 3, image, bytes.data(), 24)};
    EXPECT_THAT([&] { vx::api::video_frames(not_video.t); },
                testing::ThrowsMessage<std::invalid_argument>(
                    testing::StrEq("video requires U8 [channels,width,height,frames] with positive dimensions")));
    EXPECT_THROW(vx::api::video_frames(nullptr), std::invalid_argument);
}

TEST(TensorViews, AudioView) {
    const float samples[6]  = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
    const int64_t extents[] = {2, 3};
    Owned t{vx_tensor_create(4, 2, extents, samples, sizeof(samples))};
    const vx::Audio audio = vx::api::audio_view(vx_audio_t{22050, t.t});
    EXPECT_EQ(audio.sample_rate, 22050u);
    EXPECT_EQ(audio.channels, 2u);
    // Counted per channel: six floats over two channels give 3.
    EXPECT_EQ(audio.sample_count, 3u);
    EXPECT_EQ(audio.samples, vx_tensor_data(t.t));
    EXPECT_EQ(audio.samples[5], -0.3f);

    const auto fails_with = [](vx_audio_t record, const char* message) {
        EXPECT_THAT([&] { vx::api::audio_view(record); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(message)));
    };
    // A zero rate and a missing tensor are caught with one message before the shape is looked at;
    // the cases below have both and fail on rank, extent or element type.
    fails_with({0, t.t}, "audio requires samples and a positive sample rate");
    fails_with({16000, nullptr}, "audio requires samples and a positive sample rate");
    const int64_t one_axis[] = {6};
    Owned flat{vx_tensor_create(4, 1, one_axis, samples, sizeof(samples))};
    fails_with({16000, flat.t}, "audio requires F32 [channels,samples] with positive dimensions");
    const int64_t silent[] = {2, 0};
    Owned empty{vx_tensor_create(4, 2, silent, nullptr, 0)};
    fails_with({16000, empty.t}, "audio requires F32 [channels,samples] with positive dimensions");
    Owned doubles{vx::api::allocate_tensor(5, {2, 3})};
    fails_with({16000, doubles.t}, "audio requires F32 [channels,samples] with positive dimensions");
}

namespace {

// Collects what the preview callback saw. Shapes and pixels are copied out, while kept is a real
// reference that the test must free. The -1 defaults cannot be mistaken for a delivered step or
// count of 0.
struct PreviewSeen {
    int calls = 0;
    int step  = -1;
    int count = -1;
    bool null_array = false;
    bool noisy      = false;
    void* data      = nullptr;
    std::vector<std::vector<int64_t>> shapes;
    std::vector<std::vector<uint8_t>> pixels;
    vx_tensor_t* kept = nullptr;
};

} // namespace

TEST(TensorViews, PreviewImagesWrapsCopiesForOneCall) {
    PreviewSeen seen;
    auto callback = [&seen](int step, int count, const vx_tensor_t* const* images, bool noisy, void* data) {
        ++seen.calls;
        seen.step       = step;
        seen.count      = count;
        seen.null_array = images == nullptr;
        seen.noisy      = noisy;
        seen.data       = data;
        for (int i = 0; i < count; ++i) {
            const vx_tensor_t* t = images[i];
            seen.shapes.push_back({vx_tensor_dim(t, 0), vx_tensor_dim(t, 1), vx_tensor_dim(t, 2)});
            const auto* p = static_cast<const uint8_t*>(vx_tensor_data(t));
            seen.pixels.emplace_back(p, p + vx_tensor_byte_size(t));
        }
        // With no images the array is null, so indexing has to depend on count. Retaining needs a
        // non-const handle, hence the cast.
        if (count > 1) {
            seen.kept = vx_tensor_retain(const_cast<vx_tensor_t*>(images[1]));
        }
    };

    int user = 0;
    // A preview without images still calls back once, with count 0 and a null array.
    vx::api::preview_images(callback, 3, 0, nullptr, true, &user);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.count, 0);
    EXPECT_TRUE(seen.null_array);
    EXPECT_TRUE(seen.noisy);
    EXPECT_EQ(seen.data, &user);

    auto a = iota_bytes(2 * 2 * 3);
    auto b = iota_bytes(1 * 3 * 1);
    const vx::Image images[] = {{2, 2, 3, a.data()}, {3, 1, 1, b.data()}};
    vx::api::preview_images(callback, 7, 2, images, false, nullptr);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.step, 7);
    EXPECT_FALSE(seen.null_array);
    ASSERT_EQ(seen.shapes.size(), 2u);
    // The image fields are width, height, channels, but the handle's extents put channels first: 2
    // x 2 with 3 channels becomes {3, 2, 2}.
    EXPECT_EQ(seen.shapes[0], (std::vector<int64_t>{3, 2, 2}));
    EXPECT_EQ(seen.shapes[1], (std::vector<int64_t>{1, 3, 1}));
    EXPECT_EQ(seen.pixels[0], a);
    EXPECT_EQ(seen.pixels[1], b);
    // The handle the callback retained outlives the call and holds a copy.
    ASSERT_NE(seen.kept, nullptr);
    // Changing the source after the call must not reach the retained handle, which still holds the
    // first pattern byte, 1.
    b[0] = 200;
    EXPECT_EQ(static_cast<uint8_t*>(vx_tensor_data(seen.kept))[0], 1);
    vx_tensor_free(seen.kept);

    const vx::Image missing[] = {{2, 2, 3, nullptr}};
    // An image without pixels surfaces as bad_alloc, and it does so before the callback runs, so
    // the call count stays at 2.
    EXPECT_THROW(vx::api::preview_images(callback, 8, 1, missing, false, nullptr), std::bad_alloc);
    EXPECT_EQ(seen.calls, 2);
}
