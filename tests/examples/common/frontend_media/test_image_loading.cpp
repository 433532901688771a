/*
 * Runs the image loaders on fixture files and on byte buffers built here, then the helpers that
 * move whole files and little-endian numbers. The loading tests hand a file or its bytes to a
 * loader, keep the returned pixels in a small holder, and compare sizes and bytes with values
 * written out by hand. Failures are judged by a null result, mostly together with the text left in
 * a log capture or on standard error. The pixel limit is shared by the whole process, so the test
 * that lowers it puts the old value back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "media_io.h"
#include "media_test_support.h"
#include "support/capture.h"

using media_test::fixture;

namespace {

// Owns the buffer a loader returned and gives it back with std::free, so a test can leave early
// through a failed ASSERT and still release it. A null pointer is fine, as free ignores it. Use it
// in place: a copy would free the same block twice.
struct Loaded {
    uint8_t* pixels = nullptr;
    int width = 0, height = 0, channels = 0;
    ~Loaded() { std::free(pixels); }
    // The length follows from the channels the loader delivered: 3 x 2 with 3 channels gives 18
    // bytes. Widening to size_t before multiplying keeps a large image from overflowing int.
    std::vector<uint8_t> bytes() const {
        return std::vector<uint8_t>(pixels, pixels + size_t(width) * size_t(height) * size_t(channels));
    }
};

void append_png_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// A PNG written by stb's own writer.
std::vector<uint8_t> stb_png(const std::vector<uint8_t>& pixels, int width, int height, int channels) {
    std::vector<uint8_t> out;
    stbi_write_png_to_func(append_png_bytes, &out, width, height, channels, pixels.data(), width * channels);
    return out;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and does not
    // compile in a function that returns a vector.
    EXPECT_TRUE(read_binary_file_bytes(path.c_str(), bytes)) << path;
    return bytes;
}

} // namespace

TEST(ImageLoading, DecodesFilesOfAnotherEncoderToTheRequestedChannels) {
    const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    struct Case {
        const char* file;
        // 0 leaves the count to the loader. The table then expects grey.png to come out with 3
        // channels and grey_alpha.png with 4, while an explicit 1 keeps grey single.
        int desired;
        int channels;
        std::vector<uint8_t> pixels;
    };
    const Case cases[] = {
        {"rgb.png", 0, 3, rgb},
        {"rgba.png", 0, 4, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 1, 40, 50, 60, 2, 70, 80, 90, 3}},
        {"rgba.png", 3, 3, rgb},
        {"grey.png", 0, 3, {0, 0, 0, 50, 50, 50, 100, 100, 100, 150, 150, 150, 200, 200, 200, 250, 250, 250}},
        {"grey.png", 1, 1, {0, 50, 100, 150, 200, 250}},
        {"grey_alpha.png", 0, 4, {0, 0, 0, 255, 50, 50, 50, 128, 100, 100, 100, 0, 150, 150, 150, 1, 200, 200, 200, 2, 250, 250, 250, 3}},
        {"grey16.png", 1, 1, {0x00, 0x12, 0xAB, 0xFF, 0x00, 0x80}},
        {"palette.png", 0, 3, rgb},
        {"rgb.bmp", 0, 3, rgb},
        {"rgb.tga", 0, 3, rgb},
        {"rgb.gif", 3, 3, rgb},
        {"rgb.ppm", 0, 3, rgb},
        {"rgb.pic", 0, 3, rgb},
        // The white-matte removal of PSD takes the dark colours of the partly
        // transparent pixels below 0: they stay at 0.
        {"rgba.psd", 0, 4, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " desired " + std::to_string(c.desired));
        Loaded image;
        image.pixels = load_image_from_file(fixture(c.file).c_str(), image.width, image.height, image.channels, 0, 0,
                                            c.desired);
        ASSERT_NE(image.pixels, nullptr);
        EXPECT_EQ(image.width, 3);
        EXPECT_EQ(image.height, 2);
        EXPECT_EQ(image.channels, c.channels);
        EXPECT_EQ(image.bytes(), c.pixels);

        // The same bytes from memory decode the same.
        const std::vector<uint8_t> bytes = file_bytes(fixture(c.file));
        Loaded from_memory;
        from_memory.pixels = load_image_from_memory(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()),
                                                    from_memory.width, from_memory.height, from_memory.channels, 0, 0,
                                                    c.desired);
        ASSERT_NE(from_memory.pixels, nullptr);
        EXPECT_EQ(from_memory.bytes(), c.pixels);
    }
}

TEST(ImageLoading, DecodesJpegCloseToItsSource) {
    Loaded blocks;
    blocks.pixels = load_image_from_file(fixture("blocks.jpg").c_str(), blocks.width, blocks.height, blocks.channels);
    ASSERT_NE(blocks.pixels, nullptr);
    // Fatal checks: the loop below addresses the buffer with the literals 16, 8 and 3 and would
    // read outside it if the real size were smaller.
    ASSERT_EQ(blocks.width, 16);
    ASSERT_EQ(blocks.height, 8);
    ASSERT_EQ(blocks.channels, 3);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            const uint8_t* p       = blocks.pixels + (y * 16 + x) * 3;
            // For x = 9, y = 1 the offset is (16 + 9) * 3 = 75 and the expected colour 40, 40,
            // 200. The change at x = 8 falls on the border of JPEG's 8 x 8 blocks, and the
            // tolerance of 3 covers the lossy coding.
            const int expected[3] = {x < 8 ? 200 : 40, 40, x < 8 ? 40 : 200};
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(p[c], expected[c], 3) << x << "," << y;
            }
        }
    }
    Loaded grey;
    grey.pixels = load_image_from_file(fixture("grey.jpg").c_str(), grey.width, grey.height, grey.channels);
    ASSERT_NE(grey.pixels, nullptr);
    EXPECT_EQ(grey.channels, 3);
    for (uint8_t v : grey.bytes()) {
        EXPECT_NEAR(v, 90, 2);
    }
}

TEST(ImageLoading, FailuresNameTheirSource) {
    fe_test::FrontendLogCapture log;
    const std::string webp    = fixture("rgb.webp");
    const std::string missing = fixture("no_such_image.png");
    Loaded out;
    EXPECT_EQ(load_image_from_file(webp.c_str(), out.width, out.height, out.channels), nullptr);
    EXPECT_EQ(media_test::count(log, "load image from '" + webp + "' failed"), 1u);
    EXPECT_EQ(load_image_from_file(missing.c_str(), out.width, out.height, out.channels), nullptr);
    EXPECT_EQ(media_test::count(log, "load image from '" + missing + "' failed"), 1u);

    const std::vector<uint8_t> bytes = file_bytes(webp);
    EXPECT_TRUE(is_webp_signature(bytes.data(), bytes.size()));
    // The mark of a WebP file spans 12 bytes: "RIFF", a 4-byte size and "WEBP". Eleven bytes
    // cannot hold it, and a null pointer has to be refused even when the length is enough.
    EXPECT_FALSE(is_webp_signature(bytes.data(), 11));
    EXPECT_FALSE(is_webp_signature(nullptr, 12));
    EXPECT_EQ(load_image_from_memory(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), out.width,
                                     out.height, out.channels),
              nullptr);
    EXPECT_EQ(media_test::count(log, "load image from 'memory' failed"), 1u);

    // Fewer stored channels than asked for: the message goes to standard error.
    testing::internal::CaptureStderr();
    const std::string grey = fixture("grey.png");
    // An explicit 3 is a demand that the one stored channel cannot meet, unlike the 0 that widens
    // this same file to 3 in the decoding table.
    EXPECT_EQ(load_image_from_file(grey.c_str(), out.width, out.height, out.channels, 0, 0, 3), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "the number of channels for the input image must be >= 3,but got 1 channels, image_path = " + grey);

    // Arguments stb would abort on.
    EXPECT_EQ(load_image_from_file(grey.c_str(), out.width, out.height, out.channels, 0, 0, 5), nullptr);
    EXPECT_EQ(load_image_from_memory(nullptr, 10, out.width, out.height, out.channels), nullptr);
}

TEST(ImageLoading, RefusesImagesAboveThePixelLimitBeforeDecoding) {
    fe_test::FrontendLogCapture log;
    // A PNG header declaring 10000 x 10000 pixels with nothing behind it.
    std::vector<uint8_t> header = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10, 8, 2, 0, 0, 0, 0, 0, 0, 0};
    Loaded out;
    EXPECT_EQ(load_image_from_memory(reinterpret_cast<const char*>(header.data()), int(header.size()), out.width,
                                     out.height, out.channels),
              nullptr);
    // Width and height are big-endian 0x2710, which is 10000, so the header asks for 100,000,000
    // pixels against a limit of 67,108,864 (8192 x 8192). With no pixel data behind the header, a
    // message naming the size shows that the check ran before decoding.
    EXPECT_EQ(media_test::count(log, "load image from 'memory' failed: 10000x10000 is above the limit of 67108864 pixels"), 1u);

    const uint64_t saved = image_decode_pixel_limit();
    // One below the 16 x 8 = 128 pixels of the picture, so it is refused; with the limit at
    // exactly 128 it passes.
    set_image_decode_pixel_limit(127);
    const std::string jpeg = fixture("blocks.jpg"); // 128 pixels
    EXPECT_EQ(load_image_from_file(jpeg.c_str(), out.width, out.height, out.channels), nullptr);
    EXPECT_EQ(media_test::count(log, "load image from '" + jpeg + "' failed: 16x8 is above the limit of 127 pixels"), 1u);
    set_image_decode_pixel_limit(128);
    out.pixels = load_image_from_file(jpeg.c_str(), out.width, out.height, out.channels);
    EXPECT_NE(out.pixels, nullptr);
    // Later tests in the process use the same limit. The checks since the change are EXPECTs, so
    // this line is reached even when one of them fails.
    set_image_decode_pixel_limit(saved);
}

TEST(ImageLoading, CropsToTheExpectedAspectAndResizes) {
    struct Case {
        int width, height;          // source
        int expected_w, expected_h; // asked for
        const char* crop_log;       // null: no crop
        const char* resize_log;     // null: no resize
        int out_w, out_h;
    };
    // A 0 for one expected side switches off both steps, and a matching size needs neither. 513 x
    // 512 is near enough to square to skip the crop, though it is still resized. After a crop the
    // resize line is expected even when the cut already has the right size, as in 600 x 500 to 500
    // x 500.
    const Case cases[] = {
        {1024, 768, 512, 512, "crop input image from 1024x768 to 768x768", "resize input image from 768x768 to 512x512", 512, 512},
        {600, 500, 500, 500, "crop input image from 600x500 to 500x500", "resize input image from 500x500 to 500x500", 500, 500},
        {400, 600, 400, 400, "crop input image from 400x600 to 400x400", "resize input image from 400x400 to 400x400", 400, 400},
        {513, 512, 512, 512, nullptr, "resize input image from 513x512 to 512x512", 512, 512},
        {300, 200, 150, 100, nullptr, "resize input image from 300x200 to 150x100", 150, 100},
        {300, 200, 512, 0, nullptr, nullptr, 300, 200},
        {300, 200, 300, 200, nullptr, nullptr, 300, 200},
        // Ratios that would crop a side to nothing keep one pixel of it.
        {1, 1000, 1000, 1, "crop input image from 1x1000 to 1x1", "resize input image from 1x1 to 1000x1", 1000, 1},
        {1000, 1, 1, 1000, "crop input image from 1000x1 to 1x1", "resize input image from 1x1 to 1x1000", 1, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // White where the centre crop keeps the image, black on the margins
        // it removes: a crop in the wrong place shows as dark output pixels.
        const int keep_w = c.crop_log ? std::max(1, std::min(c.width, c.height * c.expected_w / c.expected_h)) : c.width;
        // For 1024 x 768 to 512 x 512, keep_w is min(1024, 768 * 512 / 512) = 768 and keep_h is
        // min(768, 1024) = 768. For 1 x 1000 to 1000 x 1 the height comes to 1 * 1 / 1000 = 0,
        // which max lifts to 1.
        const int keep_h = c.crop_log ? std::max(1, std::min(c.height, c.width * c.expected_h / c.expected_w)) : c.height;
        // Half the margin goes on the left and top, rounded down: 1024 - 768 leaves 128 on the
        // left, and 1000 - 1 = 999 leaves 499 on top.
        const int left = (c.width - keep_w) / 2, top = (c.height - keep_h) / 2;
        std::vector<uint8_t> pixels(size_t(c.width) * c.height * 3, 0);
        for (int y = top; y < top + keep_h; ++y) {
            for (int x = left; x < left + keep_w; ++x) {
                for (int k = 0; k < 3; ++k) {
                    pixels[(size_t(y) * c.width + x) * 3 + k] = 255;
                }
            }
        }
        const std::vector<uint8_t> png = stb_png(pixels, c.width, c.height, 3);

        fe_test::FrontendLogCapture log;
        Loaded out;
        out.pixels = load_image_from_memory(reinterpret_cast<const char*>(png.data()), int(png.size()), out.width,
                                            out.height, out.channels, c.expected_w, c.expected_h);
        ASSERT_NE(out.pixels, nullptr);
        EXPECT_EQ(out.width, c.out_w);
        EXPECT_EQ(out.height, c.out_h);
        EXPECT_EQ(media_test::count(log, "crop input image"), c.crop_log ? 1u : 0u);
        if (c.crop_log) {
            EXPECT_EQ(media_test::count(log, std::string(c.crop_log) + ", image_path = memory"), 1u);
        }
        EXPECT_EQ(media_test::count(log, "resize input image"), c.resize_log ? 1u : 0u);
        if (c.resize_log) {
            EXPECT_EQ(media_test::count(log, c.resize_log), 1u);
        }
        if (c.crop_log) {
            for (uint8_t v : out.bytes()) {
                // A resize of purely white pixels stays at 255, so one lower value means a black
                // margin was let in.
                ASSERT_EQ(v, 255);
            }
        }
    }
}

TEST(ImageLoading, FillsAnImageRecord) {
    fe_test::FrontendLogCapture log;
    VXImageOwner image;
    ASSERT_TRUE(load_vx_image_from_file(image, fixture("rgba.png").c_str(), 6, 4, 3));
    EXPECT_EQ(image.width, 6u);
    EXPECT_EQ(image.height, 4u);
    EXPECT_EQ(image.channel, 3u);
    ASSERT_NE(image.data, nullptr);

    // A plain record that borrows the pixels; image still owns them and releases them at the end.
    VXImage failed{7, 7, 7, image.data, nullptr};
    EXPECT_FALSE(load_vx_image_from_file(failed, fixture("rgb.webp").c_str()));
    EXPECT_EQ(failed.data, nullptr);
    EXPECT_EQ(failed.width, 7u); // only the pixels change on failure
}

TEST(BinaryFiles, ReadAndWriteWholeFiles) {
    const std::string dir  = vx_test::temp_dir();
    const std::string path = dir + "/bytes.bin";
    // Holds a zero, 255 and the pair 13, 10, which text-mode translation or string handling would
    // change.
    const std::vector<uint8_t> bytes = {0, 1, 2, 255, 0, 13, 10};
    ASSERT_TRUE(write_binary_file_bytes(path, bytes));
    std::vector<uint8_t> back = {9, 9};
    ASSERT_TRUE(read_binary_file_bytes(path.c_str(), back));
    EXPECT_EQ(back, bytes);

    ASSERT_TRUE(write_binary_file_bytes(path, {}));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    ASSERT_TRUE(read_binary_file_bytes(path.c_str(), back));
    EXPECT_TRUE(back.empty());

    EXPECT_FALSE(read_binary_file_bytes((dir + "/missing").c_str(), back));
    EXPECT_FALSE(write_binary_file_bytes(dir + "/no/such/folder/x.bin", bytes));
    std::filesystem::remove_all(dir);
}

TEST(BinaryFiles, LittleEndianHelpers) {
    std::vector<uint8_t> out;
    write_fourcc(out, "RIFF");
    write_u32_le(out, 0x11223344u);
    write_u16_le(out, 0xA1B2);
    EXPECT_EQ(out, (std::vector<uint8_t>{'R', 'I', 'F', 'F', 0x44, 0x33, 0x22, 0x11, 0xB2, 0xA1}));
    EXPECT_EQ(read_u32_le_bytes(out.data() + 4), 0x11223344u);
    patch_u32_le(out, 6, 0xDEADBEEFu);
    EXPECT_EQ(read_u32_le_bytes(out.data() + 6), 0xDEADBEEFu);
    const std::vector<uint8_t> before = out;
    patch_u32_le(out, 7, 1); // would run past the end
    // size_t(-2) + 4 wraps round to 2, so a bounds check written as a sum would let this through;
    // the vector has to stay as it was.
    patch_u32_le(out, size_t(-2), 1);
    EXPECT_EQ(out, before);
}
