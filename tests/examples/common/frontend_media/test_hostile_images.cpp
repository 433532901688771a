// Small encoded images that lie about their contents: they fail to load with
// the usual message, without reading or writing outside their buffers or
// reserving memory for data they do not hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "media_io.h"
#include "media_io_decode.h"
#include "media_test_support.h"

// Every allocation of this program is noted, so that a test can tell the
// largest one a decode asked for (a refused request included).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VX_TEST_NOTES_ALLOCATIONS 1
namespace {
std::atomic<size_t> g_largest_allocation{0};
void note_allocation(size_t size) {
    size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
}
} // namespace
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t size) {
    note_allocation(size);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    note_allocation(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
    note_allocation(size);
    return __libc_realloc(block, size);
}
}
#endif

namespace {

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A 1 x 1 RGB PNG whose only IDAT chunk declares 0x50000000 bytes and holds 8.
std::vector<uint8_t> png_with_huge_idat() {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,                 // signature
                                0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0,
                                0x90, 0x77, 0x53, 0xDE,                                     // IHDR CRC
                                0x50, 0, 0, 0, 'I', 'D', 'A', 'T', 0x78, 0x9C, 0, 0, 0, 0, 0, 0};
    return png;
}

TEST(HostileImages, FailWithoutReadingOrReservingWhatTheyDoNotHold) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int desired;
        const char* error; // null: decodes
    };
    const Case cases[] = {
        {"PNG declaring a 1.25 GiB IDAT", png_with_huge_idat(), 3, "load image from 'memory' failed"},
        // Only the header of a 1000 x 1000 grey PNM with 16-bit samples.
        {"16-bit PNM to RGB", bytes_of("P5\n1000 1000\n65535\n"), 3,
         "load image from 'memory' failed: 16-bit PNM is not supported"},
        {"16-bit PNM as stored", bytes_of("P5\n1000 1000\n65535\n"), 0,
         "load image from 'memory' failed: 16-bit PNM is not supported"},
        {"16-bit colour PNM", bytes_of("P6\n2 1\n65535\n" + std::string(12, '\x7f')), 3,
         "load image from 'memory' failed: 16-bit PNM is not supported"},
        {"8-bit PNM", bytes_of("P6\n2 1\n255\n" + std::string("\x01\x02\x03\x04\x05\x06", 6)), 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fe_test::FrontendLogCapture log;
#ifdef VX_TEST_NOTES_ALLOCATIONS
        g_largest_allocation = 0;
#endif
        int width = 0, height = 0, channels = 0;
        uint8_t* pixels = load_image_from_memory(reinterpret_cast<const char*>(c.bytes.data()), int(c.bytes.size()),
                                                 width, height, channels, 0, 0, c.desired);
#ifdef VX_TEST_NOTES_ALLOCATIONS
        EXPECT_LT(g_largest_allocation.load(), size_t(16) << 20);
#endif
        if (c.error == nullptr) {
            ASSERT_NE(pixels, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
            std::free(pixels);
            continue;
        }
        EXPECT_EQ(pixels, nullptr);
        std::free(pixels);
        EXPECT_EQ(media_test::count(log, c.error), 1u);
    }
}

// Inputs that made the decoders write past their tables, overflow their
// header numbers, convert a buffer they had freed, or report sides they do not
// hold. The header check of the request budget refuses those whose header
// lies; both readers refuse them all. A sanitizer build checks that nothing
// is read or written out of bounds on the way.
TEST(HostileImages, RefusedByTheHeaderCheckAndBothReaders) {
    struct Case {
        const char* file;
        bool header_read; // the header itself is sound; the decode refuses the rest
    };
    const Case cases[] = {
        {"hostile_dht_counts.jpg", false},  // Huffman table of 2040 codes
        {"hostile_long_number.ppm", false}, // width 2^36 + 1
        {"hostile_short_pixels.pic", true}, // pixel data ends early
        {"hostile_sides.psd", false},       // 0xFFFFFFFF x 0xFFFFFFFF
        {"hostile_sides.gif", false},       // 0 x 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = media_test::fixture(c.file);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(read_binary_file_bytes(path.c_str(), bytes));

        EncodedImageHeader header;
        EXPECT_EQ(peek_encoded_image(bytes.data(), bytes.size(), header), c.header_read);
        EncodedImageHeader file_header;
        EXPECT_EQ(peek_encoded_image_file(path.c_str(), file_header), c.header_read);

        for (const int desired : {0, 3}) {
            fe_test::FrontendLogCapture log;
            int width = 0, height = 0, channels = 0;
            uint8_t* pixels = load_image_from_memory(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()),
                                                     width, height, channels, 0, 0, desired);
            EXPECT_EQ(pixels, nullptr);
            std::free(pixels);
            pixels = load_image_from_file(path.c_str(), width, height, channels, 0, 0, desired);
            EXPECT_EQ(pixels, nullptr);
            std::free(pixels);
            EXPECT_EQ(media_test::count(log, "load image from 'memory' failed"), 1u);
            EXPECT_EQ(media_test::count(log, "load image from '" + path + "' failed"), 1u);
        }
    }
}

} // namespace
