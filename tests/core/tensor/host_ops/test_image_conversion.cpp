// Image and tensor conversion and the CLIP preprocessing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/media/image_conversion.h"
#include "core/tensor/host_tensor/helpers.h"

using vx::Tensor;

namespace {

// Frees the pixels of an image the library made.
struct OwnedImage {
    vx::Image image;
    // Takes over image.data, which must come from malloc or a relative because the destructor
    // calls std::free on it. An image that points into a std::vector must stay a plain vx::Image,
    // as the vector already owns those bytes.
    explicit OwnedImage(vx::Image i) : image(i) {}
    ~OwnedImage() { std::free(image.data); }
    std::vector<uint8_t> bytes() const {
        // The pair of pointers selects the vector's range constructor, so this is a copy that
        // outlives the image. The cast to size_t widens the whole product before height and
        // channels are multiplied in.
        return {image.data, image.data + size_t(image.width) * image.height * image.channels};
    }
};

} // namespace

TEST(ImageConversion, FloatToByteTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The pairs pin clamping and rounding to nearest: 0.5 * 255 = 127.5 gives 128, 0.002 * 255 =
    // 0.51 gives 1 and 0.498 * 255 = 126.99 gives 127, where truncation would give 127, 0 and 126.
    // NaN has to land on 0.
    const std::vector<std::pair<float, uint8_t>> table = {
        {-0.1f, 0}, {0.0f, 0},   {0.5f, 128},   {0.999f, 255}, {1.2f, 255}, {nan, 0},
        {1.0f, 255}, {0.001f, 0}, {0.002f, 1}, {0.498f, 127},  {-std::numeric_limits<float>::infinity(), 0}};
    // Each table entry becomes one pixel of a single-row, single-channel image, so byte i of the
    // result belongs to entry i.
    Tensor<float> t({static_cast<int64_t>(table.size()), 1, 1, 1});
    for (size_t i = 0; i < table.size(); ++i) {
        t.values()[i] = table[i].first;
    }
    OwnedImage img(tensor_to_vx_image(t, 0));
    ASSERT_EQ(img.image.width, table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(img.image.data[i], table[i].second) << "value " << table[i].first;
    }
}

TEST(ImageConversion, FramesAndChannelsInterleave) {
    // [W=2, H=1, C=3, N=2]: value = (n * 3 + c) * 2 + x, scaled into bytes 10 apart.
    Tensor<float> batch = vx_test::iota({2, 1, 3, 2}, 0.0f, 10.0f / 255.0f);
    // Frame 1 starts at value 6, so its planes hold 6 7, 8 9 and 10 11. Times 10 and interleaved
    // by pixel, that is 60 80 100 for x = 0 and 70 90 110 for x = 1.
    OwnedImage second(tensor_to_vx_image(batch, 1));
    EXPECT_EQ(second.image.width, 2u);
    EXPECT_EQ(second.image.height, 1u);
    EXPECT_EQ(second.image.channels, 3u);
    EXPECT_EQ(second.bytes(), (std::vector<uint8_t>{60, 80, 100, 70, 90, 110}));

    // [W=1, H=2, T=4, C=3, N=1], frame 2: plane of channel c starts at (c * 4 + 2) * 2.
    Tensor<float> video = vx_test::iota({1, 2, 4, 3, 1}, 0.0f, 1.0f / 255.0f);
    OwnedImage frame(tensor_to_vx_image(video, 2));
    EXPECT_EQ(frame.image.channels, 3u);
    EXPECT_EQ(frame.bytes(), (std::vector<uint8_t>{4, 12, 20, 5, 13, 21}));

    // Six bytes are 1 * 2 * 3, the size of one frame in a buffer the caller owns. The 0xAA fill
    // occurs nowhere in the expected bytes, so a byte left unwritten shows up.
    std::vector<uint8_t> buffer(6, 0xAA);
    preprocessing_tensor_frame_to_vx_image(video, 2, buffer.data());
    EXPECT_EQ(buffer, frame.bytes());
}

TEST(ImageConversion, ImageToTensorAndBack) {
    // Every byte value survives the round trip through a scaled tensor.
    std::vector<uint8_t> pixels(256 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // 7 shares no factor with 256, so any 256 consecutive indices produce each byte value
        // once, and the 768 bytes cover the range three times.
        pixels[i] = static_cast<uint8_t>((i * 7) % 256);
    }
    const vx::Image image{16, 16, 3, pixels.data()};
    // A target of -1 by -1 keeps the source size, and the last argument asks for division by 255.
    const Tensor<float> scaled = vx_image_to_tensor(image, -1, -1, true);
    ASSERT_EQ(scaled.shape(), (vx::TensorShape{16, 16, 3, 1}));
    // Channel planes: element (x, y, c) holds byte (y * 16 + x) * 3 + c.
    EXPECT_EQ(scaled.values()[256 * 2 + 5], pixels[5 * 3 + 2] / 255.0f);
    OwnedImage back(tensor_to_vx_image(scaled, 0));
    EXPECT_EQ(back.bytes(), pixels);

    std::vector<uint8_t> two = {255, 128};
    const Tensor<float> raw  = vx_image_to_tensor(vx::Image{2, 1, 1, two.data()}, 2, 1, false);
    EXPECT_EQ(raw.values(), (std::vector<float>{255.0f, 128.0f}));
    // One negative side is enough to keep the source size: the height of 5 has no effect and two
    // values come back.
    const Tensor<float> unit = vx_image_to_tensor(vx::Image{2, 1, 1, two.data()}, -1, 5, true);
    EXPECT_EQ(unit.values(), (std::vector<float>{1.0f, 128.0f / 255.0f}));

    // A target size resizes with the nearest rule.
    std::vector<uint8_t> quad = {1, 2, 3, 4};
    // Output x reads x * 2 / 4 and output y reads y * 2 / 3, both rounded down, so the rows come
    // from source rows 0, 0 and 1.
    const Tensor<float> big   = vx_image_to_tensor(vx::Image{2, 2, 1, quad.data()}, 4, 3, false);
    EXPECT_EQ(big.shape(), (vx::TensorShape{4, 3, 1, 1}));
    EXPECT_EQ(big.values(), (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4}));

    vx_test::expect_tensor_errors({
        {[&] { vx_image_to_tensor(vx::Image{2, 2, 1, quad.data()}, 0, 2, false); },
         "Tensor interpolate output shape must be positive: input_shape=[2, 2, 1, 1], output_shape=[0, 2, 1, 1]"},
        {[&] { vx_image_to_tensor(vx::Image{2, 2, 1, nullptr}, -1, -1, false); },
         "Tensor image has no pixel data: width=2, height=2, channel=1"},
        // Sides the record cannot hold are refused before anything is allocated.
        {[&] { tensor_to_vx_image(Tensor<float>({int64_t(1) << 32, 1, 0, 1}), 0); },
         "Tensor image is too large for an 8-bit image: shape=[4294967296, 1, 0, 1]"},
    });
}

TEST(ImageConversion, ClipPreprocessCoversCropsAndNormalises) {
    // 640 x 480 -> scale 0.4666667, resized to 298 x 224, crop offset (37, 0).
    Tensor<float> image({640, 480, 3, 1});
    // A step of one in x, y or c moves the pattern by 7, 13 or 29 modulo 101, so a shifted index
    // or swapped plane changes the values.
    auto value = [](int64_t x, int64_t y, int64_t c) {
        return static_cast<float>((x * 7 + y * 13 + c * 29) % 101) / 50.0f - 0.5f; // spans [-0.5, 1.5]
    };
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < 480; ++y) {
            for (int64_t x = 0; x < 640; ++x) {
                image.values()[(c * 480 + y) * 640 + x] = value(x, y, c);
            }
        }
    }
    const Tensor<float> out = clip_preprocess(image, 224, 224);
    ASSERT_EQ(out.shape(), (vx::TensorShape{224, 224, 3, 1}));
    const float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    const float stdv[3] = {0.26862954f, 0.26130258f, 0.27577711f};
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < 224; y += 7) {
            for (int64_t x = 0; x < 224; x += 5) {
                // Undoes the crop and then the resize in integers, multiplying before dividing: x
                // = 0 reads source column 37 * 640 / 298 = 79. The divisor is the truncated width
                // 298, not 298.67.
                const int64_t sx = (x + 37) * 640 / 298;
                const int64_t sy = y * 480 / 224;
                // Clamping comes before the mean and deviation are applied. A source value of 1.5
                // counts as 1, which gives (1 - 0.48145466) / 0.26862954, about 1.93, in channel
                // 0.
                const float v    = std::min(1.0f, std::max(0.0f, value(sx, sy, c)));
                EXPECT_FLOAT_EQ(out.values()[(c * 224 + y) * 224 + x], (v - mean[c]) / stdv[c]);
            }
        }
    }
}

TEST(ImageConversionDeathTest, ContractViolationsAbort) {
    // In this style the child process runs the test binary again up to the death statement instead
    // of continuing from a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before the first death statement so that the child processes inherit it.
    setenv("GGML_NO_BACKTRACE", "1", 1);
    const Tensor<float> rgb({4, 4, 3, 1});
    uint8_t buffer[64];
    // The matchers look for the text of the failed condition, so rewording a condition in the
    // library breaks them even if its meaning stays. HasSubstr is needed because a plain string
    // would be read as a regular expression, where | and [ are special.
    EXPECT_DEATH(tensor_to_vx_image(Tensor<float>({4, 4, 3}), 0), testing::HasSubstr("shape.size() == 4 || shape.size() == 5"));
    EXPECT_DEATH(tensor_to_vx_image(rgb, 1), testing::HasSubstr("frame_index >= 0 && frame_index < shape[3]"));
    // With five dimensions the frame count is shape[2], here 4, so index 4 is the first one out of
    // range.
    EXPECT_DEATH(tensor_to_vx_image(Tensor<float>({1, 2, 4, 3, 1}), 4), testing::HasSubstr("frame_index >= 0 && frame_index < shape[2]"));
    EXPECT_DEATH(preprocessing_tensor_frame_to_vx_image(rgb, -1, buffer), testing::HasSubstr("frame_index >= 0"));
    EXPECT_DEATH(preprocessing_tensor_frame_to_vx_image(rgb, 0, nullptr), testing::HasSubstr("image_data != nullptr"));
    EXPECT_DEATH(clip_preprocess(Tensor<float>({4, 4, 1, 1}), 2, 2), testing::HasSubstr("image.shape()[2] == 3"));
    EXPECT_DEATH(clip_preprocess(Tensor<float>({4, 4, 3, 2}), 2, 2), testing::HasSubstr("image.shape()[3] == 1"));
    EXPECT_DEATH(clip_preprocess(Tensor<float>({4, 4, 3}), 2, 2), testing::HasSubstr("image.dim() == 4"));
    EXPECT_DEATH(clip_preprocess(rgb, 0, 2), testing::HasSubstr("target_width > 0 && target_height > 0"));
}
