// The formats neither libpng nor libjpeg-turbo reads (BMP, PSD, TGA, GIF,
// HDR, PIC, PNM) through the project's copy of stb_image: the packaged header
// with the mends of patches/stb applied at build time, built here without its
// PNG and JPEG readers and private to this file. Its allocator gives a decode
// no more memory than the image its header declares can need, so a short file
// cannot make it reserve gigabytes for data it does not hold, and every
// buffer starts zeroed, so a truncated file decodes to defined pixels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media_io_decoders.h"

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
#define STBI_NO_JPEG
#define STBI_NO_PNG
#define STBI_MAX_DIMENSIONS k_max_image_side
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include "stb_image_mended.h"

namespace {

// Most bytes a decoder holds at once per pixel: four 32-bit float channels
// (HDR).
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

// stb converts a 16-bit PNM to 8 bits only when asked for another channel
// count: such files are refused.
bool is_16_bit_pnm(const uint8_t* head, size_t head_size, bool is_16_bit) {
    return is_16_bit && head_size >= 2 && head[0] == 'P' && (head[1] == '5' || head[1] == '6');
}

} // namespace

bool peek_stb(const EncodedSource& source, EncodedImageHeader& header) {
    CapScope cap(k_allocation_slack);
    if (source.file != nullptr) {
        uint8_t head[2]        = {0, 0};
        const size_t head_size = std::fread(head, 1, 2, source.file);
        std::fseek(source.file, 0, SEEK_SET);
        if (stbi_info_from_file(source.file, &header.width, &header.height, &header.channels) == 0) {
            return false;
        }
        header.is_16_bit_pnm = is_16_bit_pnm(head, head_size, stbi_is_16_bit_from_file(source.file) != 0);
        return true;
    }
    if (source.size > size_t(INT32_MAX)) {
        return false;
    }
    const int len = int(source.size);
    if (stbi_info_from_memory(source.data, len, &header.width, &header.height, &header.channels) == 0) {
        return false;
    }
    header.is_16_bit_pnm =
        is_16_bit_pnm(source.data, source.size, stbi_is_16_bit_from_memory(source.data, len) != 0);
    return true;
}

uint8_t* decode_stb(const EncodedSource& source, const EncodedImageHeader& header, int& stored_channels) {
    if (header.is_16_bit_pnm || (source.file == nullptr && source.size > size_t(INT32_MAX))) {
        return nullptr;
    }
    CapScope cap(allocation_cap(header.width, header.height));
    int width = 0, height = 0, channels = 0;
    uint8_t* pixels = source.file != nullptr
                          ? stbi_load_from_file(source.file, &width, &height, &channels, 0)
                          : stbi_load_from_memory(source.data, int(source.size), &width, &height, &channels, 0);
    if (pixels != nullptr && (width != header.width || height != header.height || channels < 1 || channels > 4)) {
        std::free(pixels);
        return nullptr;
    }
    stored_channels = channels;
    return pixels;
}
