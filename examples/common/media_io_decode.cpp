// The image decoder: stb_image built here, private to this file, with an
// allocator that gives a decode no more memory than the image its header
// declares can need. A short file cannot make it reserve gigabytes for data
// it does not hold, and every buffer starts zeroed, so a truncated file
// decodes to defined pixels.
#include "media_io_decode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Largest single allocation the running decode may make; 0 outside a decode.
thread_local size_t t_allocation_cap = 0;

void* capped_malloc(size_t size) {
    return size <= t_allocation_cap ? std::calloc(1, size) : nullptr;
}

void* capped_realloc(void* block, size_t size) {
    return size <= t_allocation_cap ? std::realloc(block, size) : nullptr;
}

} // namespace

#define STBI_MALLOC(size) capped_malloc(size)
#define STBI_REALLOC(block, size) capped_realloc(block, size)
#define STBI_FREE(block) std::free(block)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace {

// Most bytes a decoder holds at once per pixel: four 32-bit float channels
// (HDR); compressed PNG data, grown by doubling, stays below it as well.
constexpr size_t k_bytes_per_pixel = 16;
// Room for the readers' own state, tables, palettes and row padding.
constexpr size_t k_allocation_slack = size_t(1) << 20;

// The cap of one decode, from the declared size.
size_t allocation_cap(int width, int height) {
    return size_t(width) * size_t(height) * k_bytes_per_pixel + size_t(height) * k_bytes_per_pixel +
           k_allocation_slack;
}

class CapScope {
public:
    explicit CapScope(size_t cap) { t_allocation_cap = cap; }
    ~CapScope() { t_allocation_cap = 0; }
    CapScope(const CapScope&)            = delete;
    CapScope& operator=(const CapScope&) = delete;
};

// stb converts a 16-bit PNM to another channel count as if it held 8-bit
// samples and then reads twice the bytes it converted: such files are refused.
bool is_16_bit_pnm(const uint8_t* head, size_t head_size, bool is_16_bit) {
    return is_16_bit && head_size >= 2 && head[0] == 'P' && (head[1] == '5' || head[1] == '6');
}

} // namespace

bool peek_encoded_image(const uint8_t* data, size_t size, EncodedImageHeader& header) {
    if (data == nullptr || size == 0 || size > size_t(INT32_MAX)) {
        return false;
    }
    const int len = int(size);
    CapScope cap(k_allocation_slack); // the JPEG reader's state
    if (stbi_info_from_memory(data, len, &header.width, &header.height, &header.channels) == 0) {
        return false;
    }
    header.is_16_bit_pnm = is_16_bit_pnm(data, size, stbi_is_16_bit_from_memory(data, len) != 0);
    return true;
}

bool peek_encoded_image_file(const char* path, EncodedImageHeader& header) {
    FILE* file = stbi__fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    uint8_t head[2] = {0, 0};
    const size_t head_size = std::fread(head, 1, 2, file);
    std::fseek(file, 0, SEEK_SET);
    CapScope cap(k_allocation_slack);
    bool ok = stbi_info_from_file(file, &header.width, &header.height, &header.channels) != 0;
    if (ok) {
        header.is_16_bit_pnm = is_16_bit_pnm(head, head_size, stbi_is_16_bit_from_file(file) != 0);
    }
    std::fclose(file);
    return ok;
}

uint8_t* decode_encoded_image(const uint8_t* data, size_t size, const EncodedImageHeader& header,
                              int desired_channels, int& width, int& height, int& stored_channels) {
    if (data == nullptr || size == 0 || size > size_t(INT32_MAX) || header.is_16_bit_pnm) {
        return nullptr;
    }
    CapScope cap(allocation_cap(header.width, header.height));
    return stbi_load_from_memory(data, int(size), &width, &height, &stored_channels, desired_channels);
}

uint8_t* decode_encoded_image_file(const char* path, const EncodedImageHeader& header, int desired_channels,
                                   int& width, int& height, int& stored_channels) {
    if (path == nullptr || header.is_16_bit_pnm) {
        return nullptr;
    }
    CapScope cap(allocation_cap(header.width, header.height));
    return stbi_load(path, &width, &height, &stored_channels, desired_channels);
}
