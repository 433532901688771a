// The detailer's image operations against a numpy reference, byte for byte:
// bilinear crop resizing, the separable mask blur and the masked composite;
// and their exact cases (whole-image resize, flat masks, empty crops).

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "detailer/detailer_fixture.h"
#include "detailer/image_ops.h"

namespace {

using detailer_test::OwnedImage;
using detailer_test::reference_bytes;
using detailer_test::seeded_bytes;
using vx::detailer::CropRegion;
using vx::detailer::Mask;

// The bytes of a result image, whose buffer is released here.
std::vector<uint8_t> take_bytes(vx::Image image) {
    // The cast on the first factor makes the whole product size_t, and the bytes are copied out
    // before the buffer goes.
    std::vector<uint8_t> out(image.data, image.data + size_t(image.width) * image.height * image.channels);
    std::free(image.data);
    return out;
}

TEST(BilinearChannel, SamplesPixelCentresAndRepeatsEdges) {
    OwnedImage img(4, 3, 3, seeded_bytes("ops.small", 4 * 3 * 3));
    // Pixels are stored row by row with interleaved channels, so (2, 1, 1) is byte (1 * 4 + 2) * 3
    // + 1 = 19. Dividing by 255.0f allows the exact float comparisons below at whole coordinates,
    // where no neighbour may mix in.
    const auto byte = [&](int x, int y, int c) { return img.bytes[(y * 4 + x) * 3 + c] / 255.0f; };
    EXPECT_EQ(vx::detailer::bilinear_channel(img.image, 2.0f, 1.0f, 1), byte(2, 1, 1));
    // Coordinates beyond the edge clamp per axis: x = -3 reads column 0, and in the next check x =
    // 9.5 reads column 3 while y = -1 reads row 0.
    EXPECT_EQ(vx::detailer::bilinear_channel(img.image, -3.0f, 2.0f, 2), byte(0, 2, 2));
    EXPECT_EQ(vx::detailer::bilinear_channel(img.image, 9.5f, -1.0f, 0), byte(3, 0, 0));
    // Half-way between two columns is their mean.
    EXPECT_FLOAT_EQ(vx::detailer::bilinear_channel(img.image, 0.5f, 0.0f, 0), 0.5f * (byte(0, 0, 0) + byte(1, 0, 0)));
    // A channel past the last reads the last; no pixels read 0.
    EXPECT_EQ(vx::detailer::bilinear_channel(img.image, 1.0f, 1.0f, 7), byte(1, 1, 2));
    EXPECT_EQ(vx::detailer::bilinear_channel(vx::Image{}, 1.0f, 1.0f, 0), 0.0f);
}

TEST(ResizeCropImage, MatchesTheReference) {
    OwnedImage rgb(13, 11, 3, seeded_bytes("ops.rgb", 13 * 11 * 3));
    OwnedImage rgba(9, 8, 4, seeded_bytes("ops.rgba", 9 * 8 * 4));
    const struct {
        const char*       name;
        // The cases hold references, so rgb and rgba must outlive the loop.
        const vx::Image&  image;
        CropRegion        crop;
        int32_t           width, height;
    } cases[] = {
        {"resize.down", rgb.image, {2, 3, 11, 9}, 7, 5},
        {"resize.up", rgb.image, {1, 1, 6, 5}, 17, 13},
        {"resize.rgba", rgba.image, {0, 0, 9, 8}, 6, 5},
    };
    for (const auto& c : cases) {
        const vx::Image out = vx::detailer::resize_crop_image(c.image, c.crop, c.width, c.height);
        EXPECT_EQ(out.width, uint32_t(c.width)) << c.name;
        EXPECT_EQ(out.height, uint32_t(c.height)) << c.name;
        // Three channels come out even for the RGBA case, so alpha is dropped.
        EXPECT_EQ(out.channels, 3u) << c.name;
        // This check has to stay last, because take_bytes frees the buffer behind out.
        EXPECT_EQ(take_bytes(out), reference_bytes(c.name)) << c.name;
    }
}

TEST(ResizeCropImage, WholeImageAtItsOwnSize) {
    OwnedImage      rgb(13, 11, 3, seeded_bytes("ops.rgb", 13 * 11 * 3));
    // With crop and output both 13 x 11 the scale is 1, so each sample falls on a pixel and the
    // bytes must come back unchanged.
    const vx::Image same = vx::detailer::resize_crop_image(rgb.image, {0, 0, 13, 11}, 13, 11);
    EXPECT_EQ(take_bytes(same), rgb.bytes);
    // A grey image comes out with three equal channels.
    OwnedImage                 grey(5, 4, 1, seeded_bytes("ops.grey", 5 * 4));
    const std::vector<uint8_t> out = take_bytes(vx::detailer::resize_crop_image(grey.image, {0, 0, 5, 4}, 5, 4));
    // An assertion rather than an expectation, because the loop below indexes up to byte 59 of
    // these 60.
    ASSERT_EQ(out.size(), 5u * 4 * 3);
    for (size_t i = 0; i < grey.bytes.size(); ++i) {
        EXPECT_EQ(out[3 * i], grey.bytes[i]);
        EXPECT_EQ(out[3 * i + 1], grey.bytes[i]);
        EXPECT_EQ(out[3 * i + 2], grey.bytes[i]);
    }
}

TEST(GaussianBlurMask, MatchesTheReference) {
    const Mask mask{19, 15, seeded_bytes("ops.mask", 19 * 15)};
    for (int radius : {1, 4}) { // 7 and 21 taps
        const Mask out = vx::detailer::gaussian_blur_mask(mask, radius);
        EXPECT_EQ(out.width, 19);
        EXPECT_EQ(out.height, 15);
        EXPECT_EQ(out.bytes, reference_bytes("blur.r" + std::to_string(radius))) << radius;
    }
}

TEST(GaussianBlurMask, FlatMasksAndRadiusZero) {
    // Only 6 rows high, less than the 21 taps of radius 4, so the kernel passes both the top and
    // the bottom edge at once. The result stays at 255 only if the weights still add up to one
    // there and rounding loses nothing.
    const Mask full{17, 6, std::vector<uint8_t>(17 * 6, 255)};
    for (int radius : {1, 4, 9}) {
        EXPECT_EQ(vx::detailer::gaussian_blur_mask(full, radius).bytes, full.bytes) << radius;
    }
    const Mask mask{19, 15, seeded_bytes("ops.mask", 19 * 15)};
    EXPECT_EQ(vx::detailer::gaussian_blur_mask(mask, 0).bytes, mask.bytes);
    // The size says 4 x 4 but there are no bytes; the blur must return an empty mask instead of
    // reading 16 pixels.
    EXPECT_TRUE(vx::detailer::gaussian_blur_mask(Mask{4, 4, {}}, 3).bytes.empty());
}

// The mask cycles 255, 0, 128 along the diagonals inside and outside the
// crop: full copies, untouched and half-mixed pixels; nothing outside the
// crop and no alpha byte is written.
TEST(CompositeCrop, MatchesTheReference) {
    OwnedImage dst(12, 10, 4, seeded_bytes("ops.dst", 12 * 10 * 4));
    // The source is 5 x 4 while the crop below is 7 x 6, so the composite also has to scale it.
    // The mask, in contrast, has the size of the destination and is indexed by destination pixel.
    OwnedImage src(5, 4, 3, seeded_bytes("ops.src", 5 * 4 * 3));
    Mask       mask{12, 10, {}};
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 12; ++x) {
            mask.bytes.push_back(std::vector<uint8_t>{255, 0, 128}[(x + y) % 3]);
        }
    }
    // composite_crop writes into dst in place, so the old bytes are copied first.
    const std::vector<uint8_t> before = dst.bytes;
    const CropRegion           crop{3, 2, 10, 8};
    vx::detailer::composite_crop(dst.image, src.image, mask, crop);
    EXPECT_EQ(dst.bytes, reference_bytes("composite"));

    int copied = 0, kept = 0, mixed = 0;
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 12; ++x) {
            const size_t at     = (size_t(y) * 12 + x) * 4;
            const bool   inside = x >= crop.x0 && x < crop.x1 && y >= crop.y0 && y < crop.y1;
            EXPECT_EQ(dst.bytes[at + 3], before[at + 3]) << "alpha at " << x << "," << y;
            // The end pointer is exclusive: this compares the three colour bytes and leaves out
            // alpha, which is checked on the line above.
            const bool same = std::equal(&dst.bytes[at], &dst.bytes[at + 3], &before[at]);
            if (!inside || mask.bytes[y * 12 + x] == 0) {
                EXPECT_TRUE(same) << x << "," << y;
                // Adds one only for zero-mask pixels inside the crop; those outside are checked
                // but not counted.
                kept += inside;
            } else {
                copied += mask.bytes[y * 12 + x] == 255;
                mixed += mask.bytes[y * 12 + x] == 128;
            }
        }
    }
    // Guards against a crop that misses one of the mask values. The 42 pixels of the crop hold 14
    // of each, since every column of 6 runs through the cycle twice.
    EXPECT_GT(copied, 0);
    EXPECT_GT(kept, 0);
    EXPECT_GT(mixed, 0);
}

TEST(CompositeCrop, EmptyCropLeavesTheImage) {
    OwnedImage                 dst(6, 5, 3, seeded_bytes("ops.dst3", 6 * 5 * 3));
    OwnedImage                 src(2, 2, 3, seeded_bytes("ops.src", 2 * 2 * 3));
    const Mask                 mask{6, 5, std::vector<uint8_t>(30, 255)};
    const std::vector<uint8_t> before = dst.bytes;
    // No width, no height, and x1 left of x0, where the width would be -2. The mask is 255
    // everywhere, so any pixel written by mistake would show.
    for (const CropRegion crop : {CropRegion{2, 1, 2, 4}, CropRegion{1, 3, 5, 3}, CropRegion{4, 1, 2, 4}}) {
        vx::detailer::composite_crop(dst.image, src.image, mask, crop);
        EXPECT_EQ(dst.bytes, before);
    }
}

} // namespace
