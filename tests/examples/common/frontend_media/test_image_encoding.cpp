/*
 * Checks the encoded bytes of PNG and JPEG images and the generation metadata carried inside them.
 * The tests build small pixel buffers, encode them in memory through the stb-style callback or the
 * vector encoder, and compare fixed byte offsets in the result. The last test goes through files
 * instead and has a Python script read them back, so an error shared by the writer and the offset
 * checks would still show up there. The tests share helpers but no mutable state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <stb_image_write.h>

#include "generation_metadata.h"
#include "media_io.h"
#include "media_test_support.h"
#include "support/capture.h"

using media_test::pattern;
using nlohmann::json;

namespace {

// Matches the write callback of stb, which may deliver one image in several pieces. It therefore
// adds to the vector that context points to, so a vector reused for a second image must be emptied
// first.
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// PNG stores its numbers with the high byte first: 0, 0, 0, 111 gives 111. Each byte is widened to
// uint32_t before its shift, because a byte of 0x80 or more shifted by 24 as an int would reach
// the sign bit. The index is not checked, so at + 3 must be inside the vector.
uint32_t be32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

// Built from a range, so zero bytes inside it are kept. Expected values with zeros must likewise
// be given an explicit length, or they would end at the first one.
std::string text_at(const std::vector<uint8_t>& bytes, size_t at, size_t size) {
    return std::string(bytes.begin() + long(at), bytes.begin() + long(at + size));
}

// A generation-info document with text that needs care: non-ASCII, quotes,
// a line break.
json document() {
    // nlohmann turns a brace list into an object when each element is a pair starting with a
    // string, so the nested lists become objects too. The seed is a string here, and one test
    // erases it to provoke an error.
    return json{{"schema", "veltrix.generation/v1"},
                {"prompt", "a caf\xc3\xa9 \"sign\"\nat night"},
                {"negative_prompt", "blurry"},
                {"width", 8},
                {"height", 6},
                {"seed", "1234"},
                {"sample_params", {{"sample_steps", 4}, {"sample_method", "euler"}, {"guidance", {{"txt_cfg", 5.0}}}}}};
}

} // namespace

TEST(ImageEncoding, FormatFromPath) {
    struct Case {
        const char* path;
        EncodedImageFormat format;
    };
    // The extension counts in any letter case and only at the end of the last path component. A
    // dot in a folder name does not count, and a name that is just ".png" has no extension.
    const Case cases[] = {
        {"out/image.JPEG", EncodedImageFormat::JPEG}, {"a.jpg", EncodedImageFormat::JPEG},
        {"a.JpE", EncodedImageFormat::JPEG},          {"photo.Png", EncodedImageFormat::PNG},
        {"/x.y/a.webp", EncodedImageFormat::WEBP},    {".png", EncodedImageFormat::UNKNOWN},
        {"dir.png/file", EncodedImageFormat::UNKNOWN}, {"a.png.txt", EncodedImageFormat::UNKNOWN},
        {"", EncodedImageFormat::UNKNOWN},            {"noext", EncodedImageFormat::UNKNOWN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoded_image_format_from_path(c.path), c.format) << c.path;
    }
}

// The reference is the unmodified stb writer, called with the same pixels. Comparing whole files
// also pins the filter choice and the compression, which a comparison of decoded pixels would
// miss.
TEST(ImageEncoding, PngWithoutTextIsByteForByteStbs) {
    struct Case {
        int width, height, channels;
    };
    const Case cases[] = {{1, 1, 3}, {37, 23, 3}, {64, 48, 4}, {33, 17, 1}, {20, 30, 2}, {300, 200, 3}, {5, 1, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels));
        const std::vector<uint8_t> pixels = pattern(c.width, c.height, c.channels, uint32_t(c.width));
        std::vector<uint8_t> stb;
        ASSERT_NE(stbi_write_png_to_func(append, &stb, c.width, c.height, c.channels, pixels.data(),
                                         c.width * c.channels),
                  0);
        const std::vector<uint8_t> ours =
            encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), c.width, c.height, c.channels);
        EXPECT_EQ(ours, stb);
    }

    // Padded rows read through the stride give the same file as packed ones.
    const std::vector<uint8_t> packed = pattern(10, 7, 3);
    // A packed row is 10 * 3 = 30 bytes and a padded one 40. The 10 spare bytes hold 0xEE, so a
    // writer that ignored the stride would encode them as pixels and the files would differ.
    std::vector<uint8_t> padded(size_t(40) * 7, 0xEE);
    for (int y = 0; y < 7; ++y) {
        std::copy(packed.begin() + y * 30, packed.begin() + (y + 1) * 30, padded.begin() + y * 40);
    }
    std::vector<uint8_t> from_packed, from_padded;
    // A stride of 0 stands for packed rows.
    ASSERT_EQ(stbi_ext_write_png_to_func(append, &from_packed, 10, 7, 3, packed.data(), 0, nullptr), 1);
    ASSERT_EQ(stbi_ext_write_png_to_func(append, &from_padded, 10, 7, 3, padded.data(), 40, nullptr), 1);
    EXPECT_EQ(from_padded, from_packed);
}

TEST(ImageEncoding, PngTextChunkLayout) {
    const std::vector<uint8_t> pixels = pattern(4, 3, 1);
    const std::string text(100, 'x');
    std::vector<uint8_t> png;
    ASSERT_EQ(stbi_ext_write_png_to_func(append, &png, 4, 3, 1, pixels.data(), 0, text.c_str()), 1);
    // The signature takes 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, so the next chunk starts
    // at 33. Within IHDR the colour type follows width, height and bit depth, at 16 + 4 + 4 + 1 =
    // 25.
    EXPECT_EQ(png[25], 0); // grey
    // The length counts the data only: 11 bytes for the keyword and its zero, plus 100 of text.
    // The type is at 37 and the data at 41, which puts the text at 52.
    EXPECT_EQ(be32(png, 33), 111u);
    EXPECT_EQ(text_at(png, 37, 4), "tEXt");
    EXPECT_EQ(text_at(png, 41, 11), std::string("parameters\0", 11));
    EXPECT_EQ(text_at(png, 52, 100), text);
    // Past the text come its 4-byte CRC and the 4-byte length of the next chunk. Finding IDAT here
    // shows that the text chunk precedes the image data and that its length is right.
    EXPECT_EQ(text_at(png, 52 + 100 + 4 + 4, 4), "IDAT");
    EXPECT_EQ(text_at(png, png.size() - 12, 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));

    // Text with any byte beyond ASCII is UTF-8, which tEXt (Latin-1) cannot
    // hold: an uncompressed iTXt chunk with empty language tag and
    // translated keyword carries it unchanged.
    const std::string utf8 = "caf\xc3\xa9 \xe2\x98\x95";
    std::vector<uint8_t> international;
    ASSERT_EQ(stbi_ext_write_png_to_func(append, &international, 4, 3, 1, pixels.data(), 0, utf8.c_str()), 1);
    // The 15 bytes are the keyword (10), its zero, the compression flag and method, and the zeros
    // ending the two empty strings. With 9 bytes of UTF-8 text the length is 24.
    EXPECT_EQ(be32(international, 33), 15 + utf8.size());
    EXPECT_EQ(text_at(international, 37, 4), "iTXt");
    EXPECT_EQ(text_at(international, 41, 15), std::string("parameters\0\0\0\0\0", 15));
    EXPECT_EQ(text_at(international, 56, utf8.size()), utf8);
    EXPECT_EQ(text_at(international, 56 + utf8.size() + 4 + 4, 4), "IDAT");

    // Colour type by channel count; invalid input writes nothing.
    const uint8_t expected_type[5] = {0, 0, 4, 2, 6};
    for (int channels = 1; channels <= 4; ++channels) {
        const std::vector<uint8_t> image = pattern(2, 2, channels);
        const std::vector<uint8_t> out =
            encode_image_to_vector(EncodedImageFormat::PNG, image.data(), 2, 2, channels);
        ASSERT_GT(out.size(), 26u);
        EXPECT_EQ(out[25], expected_type[channels]) << channels;
    }
    std::vector<uint8_t> none;
    // These calls cover zero width, five channels, null pixels and a stride of 3 for rows of 4
    // bytes. One shared vector is enough, since it must still be empty after the last of them.
    EXPECT_EQ(stbi_ext_write_png_to_func(append, &none, 0, 2, 3, pixels.data(), 0, nullptr), 0);
    EXPECT_EQ(stbi_ext_write_png_to_func(append, &none, 2, 2, 5, pixels.data(), 0, nullptr), 0);
    EXPECT_EQ(stbi_ext_write_png_to_func(append, &none, 2, 2, 1, nullptr, 0, nullptr), 0);
    EXPECT_EQ(stbi_ext_write_png_to_func(append, &none, 4, 2, 1, pixels.data(), 3, nullptr), 0); // stride too short
    EXPECT_TRUE(none.empty());
}

TEST(ImageEncoding, MetadataTextByDocument) {
    const std::vector<uint8_t> pixels = pattern(4, 4, 3);
    // Not of the schema: the compact JSON is the text. None: no chunk at all.
    const json other               = {{"kind", "upscale"}};
    const std::string other_text   = R"({"kind":"upscale"})";
    const std::vector<uint8_t> raw = encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), 4, 4, 3, other);
    // The text has 18 bytes, so the chunk length is 11 + 18 = 29.
    EXPECT_EQ(be32(raw, 33), 11 + other_text.size());
    EXPECT_EQ(text_at(raw, 52, other_text.size()), other_text);
    const std::vector<uint8_t> bare = encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), 4, 4, 3);
    EXPECT_EQ(text_at(bare, 37, 4), "IDAT");

    // No encoder for WebP or unknown formats.
    EXPECT_TRUE(encode_image_to_vector(EncodedImageFormat::WEBP, pixels.data(), 4, 4, 3, other).empty());
    EXPECT_TRUE(encode_image_to_vector(EncodedImageFormat::UNKNOWN, pixels.data(), 4, 4, 3, other).empty());
    EXPECT_TRUE(encode_image_to_vector(EncodedImageFormat::JPEG, nullptr, 4, 4, 3, other).empty());

    // A document of the schema without its seed is the caller's error.
    json broken = document();
    broken.erase("seed");
    EXPECT_THROW(encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), 4, 4, 3, broken),
                 json::out_of_range);
}

TEST(ImageEncoding, JpegCommentSegment) {
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xDB};
    ASSERT_TRUE(embed_jpeg_metadata(jpeg, "ab"));
    // The segment length 16 counts its own 2 bytes, the keyword with its zero (11), "ab" (2) and a
    // closing zero (1).
    EXPECT_EQ(jpeg, (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xFE, 0, 16, 'p', 'a', 'r', 'a', 'm', 'e', 't', 'e', 'r',
                                          's', 0, 'a', 'b', 0, 0xFF, 0xDB}));
    // After a leading JFIF APP0 segment, which readers expect right after
    // the start of the image.
    std::vector<uint8_t> jfif = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xDB};
    ASSERT_TRUE(embed_jpeg_metadata(jfif, "ab"));
    // The APP0 length 4 includes its own two bytes, so that segment ends at 2 + 2 + 4 = 8 and the
    // comment is inserted there.
    EXPECT_EQ(jfif, (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xFE, 0, 16, 'p', 'a', 'r',
                                          'a', 'm', 'e', 't', 'e', 'r', 's', 0, 'a', 'b', 0, 0xFF, 0xDB}));
    // An APP0 length beyond the data is no segment to skip.
    std::vector<uint8_t> cut = {0xFF, 0xD8, 0xFF, 0xE0, 0, 40};
    ASSERT_TRUE(embed_jpeg_metadata(cut, "ab"));
    // The comment went in directly after the start marker, pushing the 0xE0 that stood at this
    // index further back.
    EXPECT_EQ(cut[3], 0xFE);
    const std::vector<uint8_t> before = jpeg;
    // Empty text counts as success and leaves the image as it was, whereas data too short for a
    // start marker fails, also unchanged.
    EXPECT_TRUE(embed_jpeg_metadata(jpeg, ""));
    EXPECT_EQ(jpeg, before);
    std::vector<uint8_t> short_one = {0xFF};
    EXPECT_FALSE(embed_jpeg_metadata(short_one, "ab"));
    EXPECT_EQ(short_one.size(), 1u);

    // The largest text fills a segment of length 65535; one byte more fails.
    const std::vector<uint8_t> pixels = pattern(8, 8, 3);
    fe_test::FrontendLogCapture log;
    // The limit is 65535 - 2 - 11 - 1 = 65521 bytes of text. Dumping the string adds two quotes,
    // which leaves 65519 letters.
    const json largest = std::string(65519, 'a'); // a JSON string of 65521 bytes
    const std::vector<uint8_t> full =
        encode_image_to_vector(EncodedImageFormat::JPEG, pixels.data(), 8, 8, 3, largest, 90);
    ASSERT_GT(full.size(), 6u);
    EXPECT_EQ(full[0], 0xFF);
    EXPECT_EQ(full[1], 0xD8);
    // The encoder's JFIF APP0 segment (length 16) comes first, the comment after it.
    EXPECT_EQ(full[2], 0xFF);
    EXPECT_EQ(full[3], 0xE0);
    EXPECT_EQ(std::string(full.begin() + 6, full.begin() + 11), std::string("JFIF\0", 5));
    const size_t com = 4 + 16;
    EXPECT_EQ(full[com], 0xFF);
    EXPECT_EQ(full[com + 1], 0xFE);
    EXPECT_EQ(full[com + 2], 0xFF);
    EXPECT_EQ(full[com + 3], 0xFF);
    // The closing zero sits after the marker and length (4), the keyword (11) and the text.
    EXPECT_EQ(full[com + 4 + 11 + 65521], 0);
    EXPECT_TRUE(log.lines().empty());

    const json too_long = std::string(65520, 'a');
    EXPECT_TRUE(encode_image_to_vector(EncodedImageFormat::JPEG, pixels.data(), 8, 8, 3, too_long, 90).empty());
    EXPECT_EQ(media_test::count(log, "generation metadata exceeds the container capacity or the encoded image is invalid"), 1u);
    // The capture was still empty after the largest text, so the first line belongs to the failed
    // encode.
    EXPECT_EQ(log.lines().at(0).level, VX_LOG_ERROR);
}

TEST(ImageEncoding, FilesReadBackByAnIndependentDecoder) {
    if (!media_test::have_python()) {
        GTEST_SKIP() << "no " << media_test::kPython;
    }
    const std::string dir  = vx_test::temp_dir();
    const json info        = document();
    const std::string text = generation_info_to_image_metadata(info.dump());
    struct Case {
        const char* name;
        int channels;
        const char* mode; // as PIL reports it
        int tolerance;    // 0: lossless
    };
    const Case cases[] = {
        {"rgb.png", 3, "RGB", 0},   {"rgba.png", 4, "RGBA", 0}, {"grey.png", 1, "L", 0},
        {"grey_alpha.png", 2, "LA", 0}, {"rgb.jpg", 3, "RGB", 4}, {"rgba.jpeg", 4, "RGB", 4},
        {"grey.jpg", 1, "RGB", 4}, // stb writes colour JPEGs only
    };
    const int width = 8, height = 6;
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        // Smooth content: JPEG keeps it close.
        std::vector<uint8_t> pixels(size_t(width) * height * c.channels);
        for (size_t i = 0; i < pixels.size(); ++i) {
            // Each channel starts 40 above the previous one and rises by 3 per column: for RGB, i
            // = 29 is channel 2 of column 1, giving 60 + 80 + 3 = 143. The highest value is 60 +
            // 120 + 21 = 201, so nothing wraps.
            pixels[i] = uint8_t(60 + (i % c.channels) * 40 + (i / c.channels) % width * 3);
        }
        const std::string path = dir + "/" + c.name;
        ASSERT_TRUE(write_image_to_file(path, pixels.data(), width, height, c.channels, info, 95)) << c.name;
        paths.push_back(path);
    }
    // One run reads the whole list, and results are matched to cases by index, which is why the
    // count is asserted before the loop.
    const std::vector<json> read = media_test::run_script("pil_read.py", paths);
    ASSERT_EQ(read.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const json& r = read[k];
        EXPECT_EQ(r["mode"], c.mode);
        EXPECT_EQ(r["size"], json({width, height}));
        std::vector<uint8_t> pixels(size_t(width) * height * c.channels);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = uint8_t(60 + (i % c.channels) * 40 + (i / c.channels) % width * 3);
        }
        const std::vector<int> got = r["pixels"].get<std::vector<int>>();
        // A PNG keeps its channel count, while a JPEG comes back with three: RGBA loses its alpha
        // and grey is repeated.
        const int stored           = c.tolerance == 0 ? c.channels : 3;
        ASSERT_EQ(got.size(), size_t(width) * height * stored);
        for (size_t p = 0; p < size_t(width) * height; ++p) {
            for (int ch = 0; ch < stored; ++ch) {
                const int source = c.channels >= stored ? ch : 0; // grey in every colour channel
                EXPECT_NEAR(got[p * stored + ch], pixels[p * c.channels + source], c.tolerance) << p;
            }
        }
        if (c.tolerance == 0) {
            // The prompt is not ASCII: PIL reads the UTF-8 text of an iTXt chunk.
            EXPECT_EQ(r.value("parameters_chunk", ""), "iTXt");
            // Text is compared as hex, so the zeros and non-ASCII bytes of the metadata are
            // matched exactly.
            EXPECT_EQ(r.value("parameters", ""), media_test::hex(text));
        } else {
            EXPECT_EQ(r.value("comment", ""), media_test::hex(std::string("parameters\0", 11) + text + '\0'));
        }
    }
    EXPECT_FALSE(write_image_to_file(dir + "/x.bmp", nullptr, 1, 1, 3, nullptr, 90));
    // The temporary pixel vector lives until the end of the full expression, so its pointer stays
    // valid throughout the call.
    EXPECT_FALSE(write_image_to_file(dir + "/no/folder/x.png", pattern(1, 1, 3).data(), 1, 1, 3, nullptr, 90));
    std::filesystem::remove_all(dir);
}
