/*
 * Checks the motion-JPEG AVI writer and the WAV writer and reader. The AVI tests build flat-colour
 * frames, encode them to a vector, and either look up fields at fixed offsets or let a Python
 * script parse the file and return JSON with the decoded frames; the tests that need the script
 * are skipped without Python. The WAV tests go both ways: a written file is compared with a
 * literal header and read back, while the reader gets files assembled in memory from a small spec,
 * good ones with expected samples and broken ones that must leave empty output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_io.h"
#include "media_test_support.h"
#include "support/capture.h"

using nlohmann::json;

namespace {

// Frames of flat colour (JPEG keeps them close) that differ per frame.
struct Frames {
    // images holds raw pointers into these vectors, so pixels has to live as long and its buffers
    // must not be resized. A copied Frames would still point into the original.
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<VXImage> images;
    Frames(int count, int width, int height, int channels) {
        pixels.resize(size_t(count));
        for (int i = 0; i < count; ++i) {
            pixels[size_t(i)].resize(size_t(width) * height * channels);
            for (size_t p = 0; p < pixels[size_t(i)].size(); ++p) {
                const int c           = int(p % size_t(channels));
                // Colour depends on frame and channel: frame 0 is 30, 80, 130 and frame 7 is 229,
                // 79, 129. With the up to 8 frames used here 229 is the highest colour value, so
                // nothing wraps in the byte. Alpha is a constant 255.
                pixels[size_t(i)][p] = uint8_t(c == 3 ? 255 : 30 + 50 * ((i + c) % 4) + 7 * i);
            }
        }
        for (auto& p : pixels) {
            images.push_back({uint32_t(width), uint32_t(height), uint32_t(channels), p.data(), nullptr});
        }
    }
};

// Writes the file to a temporary folder, has the script parse it, and removes the folder again. A
// script that prints no line gives a null JSON value, which is why callers check is_object()
// before looking up fields.
json read_avi(const std::vector<uint8_t>& bytes) {
    const std::string path = vx_test::temp_dir() + "/video.avi";
    EXPECT_TRUE(write_binary_file_bytes(path, bytes));
    const std::vector<json> lines = media_test::run_script("container_read.py", {"avi", path});
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    return lines.empty() ? json() : lines[0];
}

// No bounds check: the caller has to know that at + 4 lies within the file.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at) {
    return read_u32_le_bytes(bytes.data() + at);
}

// The INFO list of a file: offset of its "LIST" code, or npos.
size_t info_list(const std::vector<uint8_t>& bytes) {
    // Tries each byte offset and needs 12 bytes: the code, a 4-byte size and the list type.
    // Testing the type passes over the hdrl and movi lists, which start with "LIST" too.
    for (size_t at = 0; at + 12 <= bytes.size(); ++at) {
        if (std::memcmp(bytes.data() + at, "LIST", 4) == 0 && std::memcmp(bytes.data() + at + 8, "INFO", 4) == 0) {
            return at;
        }
    }
    return std::string::npos;
}

} // namespace

TEST(AviWriter, OneFrameWithoutSound) {
    if (!media_test::have_python()) {
        GTEST_SKIP() << "no " << media_test::kPython;
    }
    Frames frames(1, 16, 8, 3);
    const std::vector<uint8_t> avi =
        create_mjpg_avi_from_vx_images_to_vector(frames.images.data(), 1, 24, 90, nullptr, "");
    ASSERT_FALSE(avi.empty());
    const json r = read_avi(avi);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["errors"], json::array());
    EXPECT_EQ(r["riff"], "RIFF");
    EXPECT_EQ(r["form"], "AVI ");
    EXPECT_EQ(r["riff_size"], avi.size() - 8);
    EXPECT_EQ(r["lists"][0]["kind"], "hdrl");
    // 4 for the list type, 8 + 56 for avih, 12 for the strl list header, 8 + 56 for strh and 8 +
    // 40 for strf make 192.
    EXPECT_EQ(r["lists"][0]["size"], 192);
    const json& avih = r["avih"];
    EXPECT_EQ(avih["size"], 56);
    // 1,000,000 / 24 = 41666.67, cut to a whole number.
    EXPECT_EQ(avih["us_per_frame"], 41666);
    EXPECT_EQ(avih["flags"], 0x110);
    EXPECT_EQ(avih["total_frames"], 1);
    EXPECT_EQ(avih["streams"], 1);
    EXPECT_EQ(avih["suggested_buffer"], 16 * 8 * 3);
    EXPECT_EQ(avih["width"], 16);
    EXPECT_EQ(avih["height"], 8);
    ASSERT_EQ(r["streams"].size(), 1u);
    const json& video = r["streams"][0];
    EXPECT_EQ(video["type"], "vids");
    EXPECT_EQ(video["handler"], "4d4a5047"); // MJPG
    EXPECT_EQ(video["scale"], 1);
    EXPECT_EQ(video["rate"], 24);
    EXPECT_EQ(video["length"], 1);
    EXPECT_EQ(video["quality"], 0xFFFFFFFFu);
    EXPECT_EQ(video["format"]["size"], 40);
    EXPECT_EQ(video["format"]["width"], 16);
    EXPECT_EQ(video["format"]["height"], 8);
    EXPECT_EQ(video["format"]["planes"], 1);
    EXPECT_EQ(video["format"]["bits"], 24);
    EXPECT_EQ(video["format"]["compression"], "MJPG");
    EXPECT_EQ(video["format"]["image_size"], 16 * 8 * 3);

    ASSERT_EQ(r["chunks"].size(), 1u);
    const json& chunk = r["chunks"][0];
    EXPECT_EQ(chunk["code"], "00dc");
    EXPECT_EQ(chunk["image"]["format"], "JPEG");
    EXPECT_EQ(chunk["image"]["size"], json({16, 8}));
    const std::vector<int> pixels = chunk["image"]["pixels"].get<std::vector<int>>();
    ASSERT_EQ(pixels.size(), frames.pixels[0].size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        EXPECT_NEAR(pixels[i], frames.pixels[0][i], 4) << i;
    }
    EXPECT_FALSE(r.contains("comment"));
    ASSERT_EQ(r["index"].size(), 1u);
    EXPECT_EQ(r["index"][0]["code"], "00dc");
    EXPECT_EQ(r["index"][0]["flags"], 0x10);
    EXPECT_EQ(r["index"][0]["offset"], chunk["offset"]);
    EXPECT_EQ(r["index"][0]["size"], chunk["size"]);
    // The index closes the file, 16 bytes for the one entry.
    EXPECT_EQ(std::string(avi.end() - 24, avi.end() - 20), "idx1");
    // The index is 24 bytes long: the code at size - 24, the length at size - 20, then one 16-byte
    // entry.
    EXPECT_EQ(u32_at(avi, avi.size() - 20), 16u);
}

TEST(AviWriter, FramesThenOneSoundChunkThenCommentAndIndex) {
    if (!media_test::have_python()) {
        GTEST_SKIP() << "no " << media_test::kPython;
    }
    // Enough differing frames that some JPEG sizes are odd and get a pad byte.
    Frames frames(8, 24, 16, 4);
    const float nan            = std::numeric_limits<float>::quiet_NaN();
    // Three stereo frames that touch the edges: full scale, beyond it on both sides, and a value
    // that is not a number.
    const float samples[]      = {-1.0f, 1.5f, nan, 0.5f, -0.25f, -2.0f};
    const VXAudio sound        = {8000, 2, 3, samples, nullptr};
    const std::string comment  = "0123456789"; // ICMT size 11, one pad byte
    const std::vector<uint8_t> avi =
        create_mjpg_avi_from_vx_images_to_vector(frames.images.data(), 8, 10, 80, &sound, comment);
    ASSERT_FALSE(avi.empty());
    const json r = read_avi(avi);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["errors"], json::array());
    // 192 as for video alone, plus 100 for the sound stream: 12 for its list header, 8 + 56 for
    // strh and 8 + 16 for strf.
    EXPECT_EQ(r["lists"][0]["size"], 292);
    EXPECT_EQ(r["avih"]["streams"], 2);
    EXPECT_EQ(r["avih"]["us_per_frame"], 100000);
    ASSERT_EQ(r["streams"].size(), 2u);
    const json& audio = r["streams"][1];
    EXPECT_EQ(audio["type"], "auds");
    EXPECT_EQ(audio["handler"], "00000000");
    EXPECT_EQ(audio["scale"], 4);
    EXPECT_EQ(audio["rate"], 32000);
    EXPECT_EQ(audio["length"], 3);
    EXPECT_EQ(audio["suggested_buffer"], 12);
    EXPECT_EQ(audio["sample_size"], 4);
    EXPECT_EQ(audio["format"], json({{"tag", 1}, {"channels", 2}, {"rate", 8000}, {"byte_rate", 32000},
                                     {"align", 4}, {"bits", 16}}));

    const json& chunks = r["chunks"];
    ASSERT_EQ(chunks.size(), 9u);
    bool some_padded = false;
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunks[i]["code"], "00dc");
        EXPECT_EQ(chunks[i]["image"]["size"], json({24, 16}));
        const std::vector<int> pixels = chunks[i]["image"]["pixels"].get<std::vector<int>>();
        for (size_t p = 0; p < 24 * 16; ++p) { // alpha is not stored
            for (size_t c = 0; c < 3; ++c) {
                ASSERT_NEAR(pixels[p * 3 + c], frames.pixels[i][p * 4 + c], 4);
            }
        }
        some_padded = some_padded || chunks[i]["padded"].get<bool>();
    }
    EXPECT_TRUE(some_padded);
    EXPECT_EQ(chunks[8]["code"], "01wb");
    // Samples are limited to -1..1, scaled by 32767 and rounded: 1.5 becomes 32767, 0.5 becomes
    // 16383.5 and so 16384, -0.25 becomes -8191.75 and so -8192. Not-a-number turns into 0 here,
    // while the WAV writer's test expects 32767 for it.
    EXPECT_EQ(chunks[8]["samples"], json({-32767, 32767, 0, 16384, -8192, -32767}));

    ASSERT_EQ(r["index"].size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(r["index"][i]["code"], chunks[i]["code"]);
        // 0x10 marks a key frame, which a JPEG that decodes on its own is; the sound chunk carries
        // no flag.
        EXPECT_EQ(r["index"][i]["flags"], i < 8 ? 0x10 : 0);
        EXPECT_EQ(r["index"][i]["offset"], chunks[i]["offset"]);
        EXPECT_EQ(r["index"][i]["size"], chunks[i]["size"]);
    }
    EXPECT_EQ(r["comment"]["list"], "INFO");
    EXPECT_EQ(r["comment"]["size"], 11);
    EXPECT_EQ(r["comment"]["text"], media_test::hex(comment + '\0'));
    // The movi list holds the chunks and nothing after them.
    size_t movi = 0;
    for (const json& list : r["lists"]) {
        if (list["kind"] == "movi") {
            movi = list["offset"].get<size_t>();
        }
    }
    ASSERT_GT(movi, 0u);
    // The INFO list begins where movi ends. A list size leaves out the 8 bytes of its own code and
    // size field, so they come off.
    EXPECT_EQ(r["movi_size"].get<size_t>(), info_list(avi) - movi - 8);
}

TEST(AviWriter, HeaderFieldsAndOptions) {
    Frames frames(1, 8, 8, 3);
    const VXImage* one = frames.images.data();
    const float samples[] = {0.1f, 0.2f};
    struct Case {
        const char* name;
        VXAudio audio;
        uint32_t hdrl_size;
    };
    // Sound that lacks a rate, samples or channels is left out without failing the call: the
    // header then has the 192 bytes of a video without sound instead of 292.
    const Case sounds[] = {
        {"no sample rate", {0, 1, 2, samples, nullptr}, 192},
        {"no samples", {8000, 1, 2, nullptr, nullptr}, 192},
        {"no channels", {8000, 0, 2, samples, nullptr}, 192},
        {"usable", {8000, 1, 2, samples, nullptr}, 292},
    };
    for (const Case& c : sounds) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> avi = create_mjpg_avi_from_vx_images_to_vector(one, 1, 24, 90, &c.audio, "");
        ASSERT_GT(avi.size(), 60u);
        EXPECT_EQ(u32_at(avi, 16), c.hdrl_size);
        // The avih body starts at 32, after 12 bytes of RIFF header, 12 of list header and 8 of
        // chunk header; the stream count is 24 bytes into it.
        EXPECT_EQ(u32_at(avi, 32 + 24), c.hdrl_size == 292 ? 2u : 1u); // avih stream count
    }

    // Frames per second 0: no frame duration, rate 0.
    const std::vector<uint8_t> still = create_mjpg_avi_from_vx_images_to_vector(one, 1, 0, 90, nullptr, "");
    // The first avih field, microseconds per frame: a frame rate of 0 gives 0 here instead of
    // being divided by.
    EXPECT_EQ(u32_at(still, 32), 0u);
    EXPECT_EQ(u32_at(still, 32 + 56 + 12 + 8 + 28), 0u); // strh rate

    // Comment sizes: text + its zero, padded to even.
    for (const std::string comment : {"123456789", "1234567890"}) {
        const std::vector<uint8_t> avi = create_mjpg_avi_from_vx_images_to_vector(one, 1, 24, 90, nullptr, comment);
        const size_t list = info_list(avi);
        ASSERT_NE(list, std::string::npos);
        // Within the list, the "LIST" code, size and "INFO" take 12 bytes; "ICMT" stands at 12,
        // its size at 16 and the text at 20.
        EXPECT_EQ(std::string(avi.begin() + long(list) + 12, avi.begin() + long(list) + 16), "ICMT");
        EXPECT_EQ(u32_at(avi, list + 16), comment.size() + 1);
        // Nine characters and the zero make 10, already even; ten and the zero make 11, padded to
        // 12. The ICMT size stays at 10 or 11, while the list size counts the pad, plus 12 for
        // "INFO" and the ICMT header.
        const uint32_t padded = comment.size() == 9 ? 10 : 12;
        EXPECT_EQ(u32_at(avi, list + 4), 12 + padded);
        EXPECT_EQ(std::string(avi.begin() + long(list) + 20 + padded, avi.begin() + long(list) + 24 + padded), "idx1");
    }

    // Every container name gives the AVI.
    const std::vector<uint8_t> avi = create_mjpg_avi_from_vx_images_to_vector(one, 1, 24, 90, nullptr, "c");
    // The container name selects nothing: ".MP4" and an empty name give the same bytes.
    EXPECT_EQ(create_video_from_vx_images_to_vector(".MP4", one, 1, 24, 90, nullptr, "c"), avi);
    EXPECT_EQ(create_video_from_vx_images_to_vector("", one, 1, 24, 90, nullptr, "c"), avi);
}

TEST(AviWriter, QualityIsClampedWithOneMessage) {
    Frames frames(1, 8, 8, 3);
    struct Case {
        int quality;
        const char* message; // null: none
    };
    // Quality is held to 1..90, ends included, so 90 and 1 pass without a message.
    const Case cases[] = {
        {95, "create_mjpg_avi...(): compression quality was limited from 95 to 90"},
        {0, "create_mjpg_avi...(): compression quality was limited from 0 to 1"},
        {90, nullptr},
        {1, nullptr},
    };
    for (const Case& c : cases) {
        fe_test::FrontendLogCapture log;
        EXPECT_FALSE(create_mjpg_avi_from_vx_images_to_vector(frames.images.data(), 1, 24, c.quality, nullptr, "")
                         .empty());
        EXPECT_EQ(media_test::count(log, "compression quality was limited"), c.message ? 1u : 0u) << c.quality;
        if (c.message) {
            EXPECT_EQ(media_test::count(log, c.message), 1u);
            EXPECT_EQ(log.lines()[0].level, VX_LOG_VERBOSE);
        }
    }
    // The clamped quality is the one used: 95 and 90 give the same file.
    EXPECT_EQ(create_mjpg_avi_from_vx_images_to_vector(frames.images.data(), 1, 24, 95, nullptr, ""),
              create_mjpg_avi_from_vx_images_to_vector(frames.images.data(), 1, 24, 90, nullptr, ""));
}

TEST(AviWriter, FailuresOnStandardError) {
    Frames grey(1, 4, 4, 1);
    Frames good(2, 4, 4, 3);
    // The first frame has pixels and the second has none, so the case shows that a later failure
    // still gives an empty result and no partial file.
    good.images[1].data = nullptr;
    struct Case {
        const char* name;
        const VXImage* frames;
        int count;
        const char* message;
    };
    const Case cases[] = {
        {"no frames", good.images.data(), 0, "Error: Image array is empty.\n"},
        {"null frames", nullptr, 3, "Error: Image array is empty.\n"},
        {"one channel", grey.images.data(), 1, "Error: Unsupported channel count: 1\n"},
        {"frame without pixels", good.images.data(), 2, "Error: Failed to encode JPEG frame.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(create_mjpg_avi_from_vx_images_to_vector(c.frames, c.count, 24, 90, nullptr, "").empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(AviWriter, FileFronts) {
    Frames frames(2, 8, 8, 3);
    const std::string dir  = vx_test::temp_dir();
    const std::string path = dir + "/clip.webm";
    ASSERT_EQ(create_video_from_vx_images(path.c_str(), frames.images.data(), 2, 12, 90, nullptr, "m"), 0);
    std::vector<uint8_t> written;
    ASSERT_TRUE(read_binary_file_bytes(path.c_str(), written));
    EXPECT_EQ(written, create_mjpg_avi_from_vx_images_to_vector(frames.images.data(), 2, 12, 90, nullptr, "m"));
    EXPECT_EQ(create_mjpg_avi_from_vx_images((dir + "/b.avi").c_str(), frames.images.data(), 2, 12, 90, nullptr, ""),
              0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(create_video_from_vx_images((dir + "/no/folder/c.avi").c_str(), frames.images.data(), 2, 12, 90,
                                          nullptr, ""),
              -1);
    // rfind with position 0 can match just at the start, so this tests for a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Error opening file for writing: ", 0), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_mjpg_avi_from_vx_images((dir + "/d.avi").c_str(), frames.images.data(), 0, 12, 90, nullptr, ""),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Image array is empty.\n");
    // A failed encode must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/d.avi"));
    std::filesystem::remove_all(dir);
}

TEST(WavWriter, SixteenBitPcmReadByPythonWave) {
    const std::string dir  = vx_test::temp_dir();
    const std::string path = dir + "/sound.wav";
    const float nan        = std::numeric_limits<float>::quiet_NaN();
    const float samples[]  = {-1.0f, 1.5f, nan, 0.5f, -0.25f, 0.0f};
    ASSERT_TRUE(write_wav_to_file(path, samples, 3, 2, 22050));

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_binary_file_bytes(path.c_str(), bytes));
    // Little-endian fields: RIFF size 48 is 56 - 8, rate 0x5622 is 22050, byte rate 0x15888 is
    // 22050 * 4 = 88200, block align is 4, and the data size 12 is 3 frames of 4 bytes.
    const std::vector<uint8_t> header = {'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                         16, 0, 0, 0, 1, 0, 2, 0, 0x22, 0x56, 0, 0, 0x88, 0x58, 1, 0,
                                         4, 0, 16, 0, 'd', 'a', 't', 'a', 12, 0, 0, 0};
    ASSERT_EQ(bytes.size(), 56u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44), header);

    if (media_test::have_python()) {
        const std::vector<json> read = media_test::run_script("container_read.py", {"wav", path});
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0]["channels"], 2);
        EXPECT_EQ(read[0]["sample_width"], 2);
        EXPECT_EQ(read[0]["rate"], 22050);
        EXPECT_EQ(read[0]["frames"], 3);
        EXPECT_EQ(read[0]["samples"], json({-32767, 32767, 32767, 16384, -8192, 0}));
    }

    std::vector<float> back;
    uint32_t rate = 0, channels = 0;
    ASSERT_TRUE(load_wav_from_file(path, back, rate, channels));
    EXPECT_EQ(rate, 22050u);
    EXPECT_EQ(channels, 2u);
    // The writer scales by 32767 and the reader divides by 32768, so -1.0 returns as -32767 /
    // 32768 and a round trip is not exact.
    EXPECT_EQ(back, (std::vector<float>{-32767 / 32768.0f, 32767 / 32768.0f, 32767 / 32768.0f, 16384 / 32768.0f,
                                        -8192 / 32768.0f, 0.0f}));

    // Each of these four calls has one unusable argument, and a refusal must not create the file.
    EXPECT_FALSE(write_wav_to_file(dir + "/a.wav", nullptr, 3, 2, 22050));
    EXPECT_FALSE(write_wav_to_file(dir + "/a.wav", samples, 0, 2, 22050));
    EXPECT_FALSE(write_wav_to_file(dir + "/a.wav", samples, 3, 0, 22050));
    EXPECT_FALSE(write_wav_to_file(dir + "/a.wav", samples, 3, 2, 0));
    EXPECT_FALSE(std::filesystem::exists(dir + "/a.wav"));
    EXPECT_FALSE(write_wav_to_file(dir + "/no/folder/a.wav", samples, 3, 2, 22050));
    std::filesystem::remove_all(dir);
}

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) { write_u16_le(out, v); }
void put32(std::vector<uint8_t>& out, uint32_t v) { write_u32_le(out, v); }

// The tables fill this by position, in field order up to data; moving or inserting a field there
// could change the meaning of their numbers without a compile error.
struct WavSpec {
    uint16_t format      = 1;
    uint16_t channels    = 1;
    uint32_t rate        = 16000;
    uint16_t block_align = 2;
    uint16_t bits        = 16;
    std::vector<uint8_t> data;
    uint32_t fmt_size       = 16;       // 40 for the extensible layout
    uint16_t sub_format     = 0;        // with fmt_size 40
    int64_t data_size       = -1;       // declared size; -1: the real one
    bool odd_chunk_first    = false;    // a 3-byte chunk (and its pad) before "fmt "
    bool with_data          = true;
};

std::vector<uint8_t> wav(const WavSpec& s) {
    std::vector<uint8_t> out;
    write_fourcc(out, "RIFF");
    put32(out, 0);
    write_fourcc(out, "WAVE");
    if (s.odd_chunk_first) {
        write_fourcc(out, "junk");
        // The size says 3 while 4 bytes follow, since the pad is not counted. A reader that
        // forgets the pad would look for "fmt " one byte early.
        put32(out, 3);
        out.insert(out.end(), {1, 2, 3, 0});
    }
    write_fourcc(out, "fmt ");
    put32(out, s.fmt_size);
    put16(out, s.format);
    put16(out, s.channels);
    put32(out, s.rate);
    put32(out, s.rate * s.block_align);
    put16(out, s.block_align);
    put16(out, s.bits);
    // 16 bytes are already written by now, whatever fmt_size says. With 40, an extension length of
    // 22 and 22 zero bytes follow; with 14 nothing is added and just the declared size is too
    // small.
    if (s.fmt_size >= 18) {
        put16(out, uint16_t(s.fmt_size - 18));
        out.resize(out.size() + s.fmt_size - 18, 0);
        if (s.fmt_size >= 40) {
            // For size 40 this is the start of the 22 extension bytes plus 6: 2 of valid bits and
            // 4 of channel mask. The first two bytes of the 16-byte sub-format hold the format
            // number.
            const size_t sub = out.size() - (s.fmt_size - 18) + 6; // after size, valid bits, channel mask
            out[sub]         = uint8_t(s.sub_format);
            out[sub + 1]     = uint8_t(s.sub_format >> 8);
        }
    }
    if (s.with_data) {
        write_fourcc(out, "data");
        put32(out, s.data_size >= 0 ? uint32_t(s.data_size) : uint32_t(s.data.size()));
        out.insert(out.end(), s.data.begin(), s.data.end());
    }
    patch_u32_le(out, 4, uint32_t(out.size() - 8));
    return out;
}

} // namespace

TEST(WavReader, SampleFormats) {
    const float f32[]  = {0.25f, -2.5f};
    const double f64[] = {0.125, -1e300};
    std::vector<uint8_t> f32_bytes(sizeof(f32)), f64_bytes(sizeof(f64));
    std::memcpy(f32_bytes.data(), f32, sizeof(f32));
    std::memcpy(f64_bytes.data(), f64, sizeof(f64));
    struct Case {
        const char* name;
        WavSpec spec;
        uint32_t channels;
        std::vector<float> values;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Integer samples are divided by half their range: 16-bit 0x4000 is 16384 / 32768 = 0.5,
    // 24-bit 0x000001 is 1 / 8388608. 8-bit is unsigned around 128, so 0 gives -1 and 255 gives
    // 127 / 128. Ten data bytes in blocks of 4 make two blocks and 2 ignored bytes. Float samples
    // are not clamped: -2.5 stays, and -1e300 is beyond float and becomes -inf.
    const Case cases[] = {
        {"16-bit stereo, partial last block ignored",
         {1, 2, 44100, 4, 16, {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40, 0x01, 0x00, 0xAA, 0xBB}},
         2, {-1.0f, 32767 / 32768.0f, 0.5f, 1 / 32768.0f}},
        {"8-bit", {1, 1, 8000, 1, 8, {0, 128, 255}}, 1, {-1.0f, 0.0f, 127 / 128.0f}},
        {"24-bit", {1, 1, 8000, 3, 24, {0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x7F}},
         1, {-1.0f, 1 / 8388608.0f, 8388607 / 8388608.0f}},
        {"32-bit", {1, 1, 8000, 4, 32, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}}, 1, {-1.0f, 0.5f}},
        {"32-bit float", {3, 1, 8000, 4, 32, f32_bytes}, 1, {0.25f, -2.5f}},
        {"64-bit float narrowed", {3, 1, 8000, 8, 64, f64_bytes}, 1, {0.125f, -inf}},
        {"extensible header, PCM sub-format",
         [] {
             WavSpec s{0xFFFE, 1, 8000, 2, 16, {0x00, 0x40}};
             s.fmt_size   = 40;
             s.sub_format = 1;
             return s;
         }(),
         1, {0.5f}},
        {"odd chunk with its pad before the format",
         [] {
             WavSpec s{1, 1, 8000, 2, 16, {0x00, 0xC0}};
             s.odd_chunk_first = true;
             return s;
         }(),
         1, {-0.5f}},
        {"block align wider than the samples", {1, 1, 8000, 4, 16, {0x00, 0x40, 9, 9, 0x00, 0xC0, 9, 9}},
         1, {0.5f, -0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = wav(c.spec);
        std::vector<float> samples;
        uint32_t rate = 0, channels = 0;
        ASSERT_TRUE(load_wav_from_memory(bytes.data(), bytes.size(), samples, rate, channels));
        EXPECT_EQ(rate, c.spec.rate);
        EXPECT_EQ(channels, c.channels);
        // Exact comparison works because the divisors are powers of two and these values lose no
        // bits.
        EXPECT_EQ(samples, c.values);
    }
}

TEST(WavReader, RefusesWhatItCannotRead) {
    const WavSpec good{1, 1, 8000, 2, 16, {0, 0, 0, 0}};
    // Copies the good spec, applies the change and builds the file, so a case differs from a
    // readable file just in what its lambda sets.
    auto with = [&](auto change) {
        WavSpec s = good;
        change(s);
        return wav(s);
    };
    std::vector<uint8_t> not_riff = wav(good);
    not_riff[0]                   = 'X';
    std::vector<uint8_t> not_wave = wav(good);
    not_wave[8]                   = 'X';
    const std::vector<uint8_t> whole = wav(good);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The good file has 48 bytes: 12 of RIFF header, 24 of format chunk, 8 of data header and 4 of
    // samples. The format fields fill bytes 20 to 35, so a cut at 30 splits them. Two 16-bit
    // channels need 4 bytes, but block align stays 2; 6 data bytes in blocks of 8 hold no whole
    // block.
    const Case cases[] = {
        {"not RIFF", not_riff},
        {"not WAVE", not_wave},
        {"shorter than 20 bytes", std::vector<uint8_t>(whole.begin(), whole.begin() + 19)},
        {"cut inside the format chunk", std::vector<uint8_t>(whole.begin(), whole.begin() + 30)},
        {"cut inside the data", std::vector<uint8_t>(whole.begin(), whole.end() - 1)},
        {"data larger than the file", with([](WavSpec& s) { s.data_size = 6; })},
        {"no data chunk", with([](WavSpec& s) { s.with_data = false; })},
        {"empty data", with([](WavSpec& s) { s.data.clear(); })},
        {"format chunk of 14 bytes", with([](WavSpec& s) { s.fmt_size = 14; })},
        {"12-bit PCM", with([](WavSpec& s) { s.bits = 12; })},
        {"16-bit float", with([](WavSpec& s) { s.format = 3; })},
        {"ADPCM", with([](WavSpec& s) { s.format = 2; })},
        {"extensible with a float sub-format of 16 bits",
         with([](WavSpec& s) { s.format = 0xFFFE, s.fmt_size = 40, s.sub_format = 3; })},
        {"no channels", with([](WavSpec& s) { s.channels = 0; })},
        {"no sample rate", with([](WavSpec& s) { s.rate = 0; })},
        {"block align below the sample size", with([](WavSpec& s) { s.channels = 2; })},
        {"data shorter than one block", with([](WavSpec& s) { s.block_align = 8, s.data.resize(6); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-empty, because a refusal has to clear old samples and not just leave them.
        std::vector<float> samples = {1.0f};
        uint32_t rate = 7, channels = 7;
        EXPECT_FALSE(load_wav_from_memory(c.bytes.data(), c.bytes.size(), samples, rate, channels));
        EXPECT_TRUE(samples.empty());
    }
    std::vector<float> samples = {1.0f};
    uint32_t rate = 7, channels = 7;
    EXPECT_FALSE(load_wav_from_memory(nullptr, 100, samples, rate, channels));
    EXPECT_FALSE(load_wav_from_file("/no/such/file.wav", samples, rate, channels));
    EXPECT_TRUE(samples.empty());
    // Both were 7 before the calls, so a failed load resets them as well.
    EXPECT_EQ(rate, 0u);
    EXPECT_EQ(channels, 0u);
}
