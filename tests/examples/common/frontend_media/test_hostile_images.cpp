// Small encoded images that lie about their contents: they fail to load with
// the usual message, without reading outside their buffers or reserving
// memory for data they do not hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "media_io.h"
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

} // namespace
