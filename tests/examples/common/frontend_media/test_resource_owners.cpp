/*
 * Checks who owns which memory when images, video frames and sound pass between plain records,
 * owners and tensors. The owner tests copy, move, reset and release image owners, then read
 * pointers and reference counts to see what was shared, copied or dropped. The tensor tests turn
 * records into tensors and tell a retained tensor from a fresh copy by its address. A local holder
 * drops the test's own reference at scope end, so an expected count of 2 means that holder and one
 * more.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/tensor/tensor_handle.h"
#include "resource_owners.h"
#include "media_test_support.h"

namespace {

// Drops one reference at the end of a test.
struct Held {
    vx_tensor_t* t;
    ~Held() { vx_tensor_free(t); }
};

// The block is malloc'd and not freed here: the owner whose reset receives it takes it over.
uint8_t* heap_bytes(std::initializer_list<uint8_t> values) {
    auto* p = static_cast<uint8_t*>(std::malloc(values.size()));
    std::copy(values.begin(), values.end(), p);
    return p;
}

// The first extent runs fastest. The image tests use channels, width, height, so {3, 2, 1} is two
// RGB pixels side by side.
vx_tensor_t* u8_tensor(std::vector<int64_t> extents, const std::vector<uint8_t>& bytes) {
    return vx_tensor_create(1, extents.size(), extents.data(), bytes.data(), bytes.size());
}

std::vector<uint8_t> tensor_bytes(const vx_tensor_t* t) {
    auto* p = static_cast<const uint8_t*>(vx_tensor_data(t));
    return std::vector<uint8_t>(p, p + vx_tensor_byte_size(t));
}

std::vector<int64_t> tensor_shape(const vx_tensor_t* t) {
    std::vector<int64_t> shape;
    for (uint64_t a = 0; a < vx_tensor_rank(t); ++a) {
        shape.push_back(vx_tensor_dim(t, a));
    }
    return shape;
}

// owned_tensor is not looked at, since a plain VXImage is taken; the tests that care check it on
// the owner.
bool is_empty(const VXImage& image) {
    return image.width == 0 && image.height == 0 && image.channel == 0 && image.data == nullptr &&
           image.data_tensor == nullptr;
}

} // namespace

TEST(ImageOwner, CopyIsDeepAndOutlivesItsSource) {
    VXImageOwner copy;
    {
        VXImageOwner source;
        source.reset(2, 2, 3, heap_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
        copy = source;
        ASSERT_NE(copy.data, nullptr);
        EXPECT_NE(copy.data, source.data);
        source.data[0] = 99;
    }
    EXPECT_EQ(copy.width, 2u);
    EXPECT_EQ(copy.height, 2u);
    EXPECT_EQ(copy.channel, 3u);
    EXPECT_EQ(copy.byte_size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(copy.data, copy.data + 12),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

    // Copies of tensor-backed images get pixels of their own and no tensor.
    Held pixels{u8_tensor({1, 2, 1}, {7, 8})};
    VXImageOwner backed;
    backed.width       = 2;
    backed.height      = 1;
    backed.channel     = 1;
    backed.data        = static_cast<uint8_t*>(vx_tensor_data(pixels.t));
    // backed needs a reference of its own, because it drops one when it goes while pixels drops
    // another.
    backed.data_tensor = vx_tensor_retain(pixels.t);
    VXImageOwner from_backed(backed);
    EXPECT_EQ(from_backed.data_tensor, nullptr);
    EXPECT_NE(from_backed.data, backed.data);
    EXPECT_EQ(from_backed.data[1], 8);

    // Self-assignment keeps the pixels.
    VXImageOwner& alias = copy;
    // An assignment that released the old pixels before copying would have nothing left to copy
    // when both sides are one object.
    copy                = alias;
    EXPECT_EQ(copy.data[11], 12);
}

TEST(ImageOwner, MoveEmptiesTheSource) {
    Held extra{u8_tensor({1}, {1})};
    VXImageOwner source;
    source.reset(1, 1, 1, heap_bytes({42}));
    source.owned_tensor = vx_tensor_retain(extra.t);
    uint8_t* pixels     = source.data;

    VXImageOwner target;
    target.reset(1, 1, 1, heap_bytes({1}));
    target = std::move(source);
    EXPECT_EQ(target.data, pixels);
    EXPECT_EQ(target.owned_tensor, extra.t);
    EXPECT_TRUE(is_empty(source));
    EXPECT_EQ(source.owned_tensor, nullptr);

    VXImageOwner constructed(std::move(target));
    EXPECT_EQ(constructed.data, pixels);
    EXPECT_TRUE(is_empty(target));
    // One reference for extra and one that went from source to target to constructed: the two
    // moves neither add nor drop any.
    EXPECT_EQ(extra.t->refcount.load(), 2);
}

TEST(ImageOwner, ReleaseDropsTensorReferencesInsteadOfFreeingTheirStorage) {
    Held pixels{u8_tensor({1, 1, 2}, {5, 6})};
    Held extra{u8_tensor({1}, {1})};
    {
        VXImageOwner owner;
        owner.width        = 1;
        owner.height       = 2;
        owner.channel      = 1;
        // These pixels lie inside the tensor's storage, so releasing the owner must drop the
        // reference and leave the memory to the tensor.
        owner.data         = static_cast<uint8_t*>(vx_tensor_data(pixels.t));
        owner.data_tensor  = vx_tensor_retain(pixels.t);
        owner.owned_tensor = vx_tensor_retain(extra.t);
        ASSERT_EQ(pixels.t->refcount.load(), 2);

        // Storing new pixels releases the old ones first.
        owner.reset(1, 1, 1, heap_bytes({3}));
        EXPECT_EQ(pixels.t->refcount.load(), 1);
        EXPECT_EQ(extra.t->refcount.load(), 1);
        EXPECT_EQ(owner.data_tensor, nullptr);
        EXPECT_EQ(owner.owned_tensor, nullptr);
        EXPECT_EQ(owner.data[0], 3);

        // Stored again so that the destructor at the end of the block has a reference to drop.
        owner.owned_tensor = vx_tensor_retain(extra.t);
    }
    EXPECT_EQ(extra.t->refcount.load(), 1);

    // Without pixels only the extra reference goes.
    VXImageOwner bare;
    bare.owned_tensor = vx_tensor_retain(extra.t);
    // The destructor will run on bare afterwards too, so release has to clear the pointer or the
    // reference would be dropped twice.
    bare.release();
    EXPECT_EQ(extra.t->refcount.load(), 1);
    EXPECT_TRUE(is_empty(bare));
}

TEST(ImageTensor, RetainsAMatchingTensorAndCopiesOtherwise) {
    VXImage none;
    EXPECT_EQ(image_tensor(none), nullptr);

    std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6};
    VXImage plain{2, 1, 3, rgb.data(), nullptr};
    Held copied{image_tensor(plain)};
    ASSERT_NE(copied.t, nullptr);
    EXPECT_EQ(tensor_shape(copied.t), (std::vector<int64_t>{3, 2, 1}));
    EXPECT_EQ(tensor_bytes(copied.t), rgb);
    EXPECT_NE(vx_tensor_data(copied.t), rgb.data());

    Held own{u8_tensor({3, 2, 1}, rgb)};
    // Same shape and same data pointer as own, which is what allows reuse. image_tensor adds a
    // reference, and the holder same gives it back.
    VXImage backed{2, 1, 3, static_cast<uint8_t*>(vx_tensor_data(own.t)), own.t};
    Held same{image_tensor(backed)};
    EXPECT_EQ(same.t, own.t);
    EXPECT_EQ(own.t->refcount.load(), 2);

    // The same bytes read as another shape, or a tensor that does not hold the
    // pixels, give a fresh copy in the image's own shape.
    VXImage reshaped{1, 2, 3, backed.data, own.t};
    VXImage elsewhere{2, 1, 3, rgb.data(), own.t};
    // The list copies the records, not the pixels, so both still name own's tensor. In reshaped
    // the size is 1 x 2 instead of 2 x 1; in elsewhere data points into rgb.
    for (const VXImage& image : {reshaped, elsewhere}) {
        Held fresh{image_tensor(image)};
        ASSERT_NE(fresh.t, nullptr);
        EXPECT_NE(fresh.t, own.t);
        EXPECT_EQ(tensor_shape(fresh.t), (std::vector<int64_t>{3, image.width, image.height}));
        EXPECT_EQ(tensor_bytes(fresh.t), rgb);
    }
    EXPECT_EQ(own.t->refcount.load(), 2);
}

TEST(FramesTensor, StacksFramesInOrder) {
    std::vector<uint8_t> a = {1, 2, 3, 4}, b = {5, 6, 7, 8}, c = {9, 10, 11, 12};
    VXImage frames[] = {{2, 1, 2, a.data(), nullptr}, {2, 1, 2, b.data(), nullptr}, {2, 1, 2, c.data(), nullptr}};
    Held video{frames_tensor(frames, 3)};
    ASSERT_NE(video.t, nullptr);
    // Channels, width, height, frame: the frame index runs slowest, so frame 1 starts at byte 4 of
    // the 12.
    EXPECT_EQ(tensor_shape(video.t), (std::vector<int64_t>{2, 2, 1, 3}));
    EXPECT_EQ(tensor_bytes(video.t), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(FramesTensor, RefusesFramesThatDoNotStack) {
    std::vector<uint8_t> px(16, 1);
    const VXImage ok{2, 2, 1, px.data(), nullptr};
    struct Case {
        const char* name;
        std::vector<VXImage> frames;
        const char* logged; // null: nothing logged
    };
    // In the out-of-range case the size is about 2^66 bytes, more than 64 bits can count, and has
    // to be refused before the 16-byte buffer is read. The mismatches sit in the second frame,
    // since they are measured against the first.
    const Case cases[] = {
        {"no frames", {}, nullptr},
        {"empty first frame", {{0, 2, 1, px.data(), nullptr}, ok}, "invalid video frame storage size"},
        {"storage beyond range", {{0xffffffffu, 0xffffffffu, 4, px.data(), nullptr}}, "invalid video frame storage size"},
        {"other width", {ok, {1, 2, 1, px.data(), nullptr}}, "video frames must have matching dimensions and channels"},
        {"other channels", {ok, {2, 2, 2, px.data(), nullptr}}, "video frames must have matching dimensions and channels"},
        {"frame without pixels", {ok, {2, 2, 1, nullptr, nullptr}}, "video frames must have matching dimensions and channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fe_test::FrontendLogCapture log;
        EXPECT_EQ(frames_tensor(c.frames.data(), c.frames.size()), nullptr);
        if (c.logged != nullptr) {
            EXPECT_EQ(media_test::count(log, c.logged), 1u);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
    EXPECT_EQ(frames_tensor(nullptr, 3), nullptr);
}

TEST(AudioOwner, ViewAndTensor) {
    VXAudioOwner silent;
    silent.sample_rate = 16000;
    EXPECT_EQ(silent.view().samples, nullptr);
    EXPECT_EQ(audio_tensor(silent.view()), nullptr);
    silent.samples = {1.0f, 2.0f};
    // Two samples with 0 channels: the count must not divide by zero.
    EXPECT_EQ(silent.frame_count(), 0u); // no channels: no frames

    VXAudioOwner stereo;
    stereo.sample_rate = 44100;
    stereo.channels    = 2;
    stereo.samples     = {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
    const VXAudio view = stereo.view();
    EXPECT_EQ(view.frame_count, 3u);
    EXPECT_EQ(view.channels, 2u);
    EXPECT_EQ(view.sample_rate, 44100u);

    Held copied{audio_tensor(view)};
    ASSERT_NE(copied.t, nullptr);
    EXPECT_EQ(vx_tensor_type(copied.t), 4);
    EXPECT_EQ(tensor_shape(copied.t), (std::vector<int64_t>{2, 3}));
    const float* values = static_cast<const float*>(vx_tensor_data(copied.t));
    EXPECT_EQ(std::vector<float>(values, values + 6), stereo.samples);

    VXAudio backed  = view;
    // samples now points into the tensor named by data_tensor, so the call below returns that
    // tensor with one more reference.
    backed.samples  = values;
    backed.data_tensor = copied.t;
    Held same{audio_tensor(backed)};
    EXPECT_EQ(same.t, copied.t);
    EXPECT_EQ(copied.t->refcount.load(), 2);
}
