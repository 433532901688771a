// PNG through libpng. Errors unwind by longjmp to the function that set the
// jump point; only plain data lives in the frames between, and what must be
// released is held in a record the caller frees.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "media_io_decoders.h"

namespace {

// Largest chunk libpng may buffer (its text and profile chunks included) and
// most ancillary chunks it keeps: a file cannot make it hold more.
constexpr png_alloc_size_t k_chunk_malloc_max = png_alloc_size_t(1) << 20;
constexpr png_uint_32 k_chunk_cache_max       = 128;
constexpr size_t k_file_block                 = 4096;

void ignore_warning(png_structp, png_const_charp) {}

void fail_with_error(png_structp png, png_const_charp) {
    std::longjmp(png_jmpbuf(png), 1);
}

struct MemoryReader {
    const uint8_t* data = nullptr;
    size_t size         = 0;
    size_t offset       = 0;
};

void read_from_memory(png_structp png, png_bytep out, size_t length) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (length > reader->size - reader->offset) {
        png_error(png, "read past the end of the data");
    }
    std::memcpy(out, reader->data + reader->offset, length);
    reader->offset += length;
}

// A read structure with the project's limits: sides up to the readers'
// maximum, bounded chunk memory, CRCs not checked (a damaged checksum is not
// a damaged image), nothing printed.
struct PngReader {
    png_structp png = nullptr;
    png_infop info  = nullptr;
    MemoryReader memory;
    uint8_t* pixels   = nullptr;
    png_bytep* rows   = nullptr;
    bool info_seen    = false;

    PngReader() {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail_with_error, ignore_warning);
        if (png != nullptr) {
            info = png_create_info_struct(png);
        }
    }
    ~PngReader() {
        png_destroy_read_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr, nullptr);
        std::free(rows);
        std::free(pixels);
    }
    PngReader(const PngReader&)            = delete;
    PngReader& operator=(const PngReader&) = delete;

    bool ready() const { return png != nullptr && info != nullptr; }

    void set_limits() {
        png_set_user_limits(png, png_uint_32(k_max_image_side), png_uint_32(k_max_image_side));
        png_set_chunk_malloc_max(png, k_chunk_malloc_max);
        png_set_chunk_cache_max(png, k_chunk_cache_max);
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
        png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    }
};

// Channels after the expansions decode_png asks for.
int expanded_channels(png_structp png, png_infop info) {
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    switch (png_get_color_type(png, info)) {
    case PNG_COLOR_TYPE_GRAY:
        return transparency ? 2 : 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default: // RGB, palette
        return transparency ? 4 : 3;
    }
}

void on_info(png_structp png, png_infop) {
    static_cast<PngReader*>(png_get_progressive_ptr(png))->info_seen = true;
    png_process_data_pause(png, 0);
}

// The progressive reader stops at the first image data, and a header that
// ends early is still a header: what the budget counts is what the file
// declares, the decode refuses what it does not hold.
bool run_peek(PngReader& r, const EncodedSource& source) {
    if (setjmp(png_jmpbuf(r.png))) {
        return false;
    }
    r.set_limits();
    png_set_progressive_read_fn(r.png, &r, on_info, nullptr, nullptr);
    if (source.file == nullptr) {
        png_process_data(r.png, r.info, const_cast<png_bytep>(source.data), source.size);
        return true;
    }
    png_byte block[k_file_block];
    while (!r.info_seen) {
        const size_t got = std::fread(block, 1, sizeof(block), source.file);
        if (got == 0) {
            break;
        }
        png_process_data(r.png, r.info, block, got);
    }
    return true;
}

bool run_decode(PngReader& r, const EncodedSource& source, const EncodedImageHeader& header, int& channels) {
    if (setjmp(png_jmpbuf(r.png))) {
        return false;
    }
    r.set_limits();
    if (source.file != nullptr) {
        png_init_io(r.png, source.file);
    } else {
        r.memory = MemoryReader{source.data, source.size, 0};
        png_set_read_fn(r.png, &r.memory, read_from_memory);
    }
    png_read_info(r.png, r.info);
    if (png_get_image_width(r.png, r.info) != png_uint_32(header.width) ||
        png_get_image_height(r.png, r.info) != png_uint_32(header.height)) {
        return false;
    }
    // 8-bit samples (16-bit ones keep their high byte), palettes and small
    // grey depths expanded, transparency as an alpha channel.
    png_set_strip_16(r.png);
    png_set_palette_to_rgb(r.png);
    png_set_expand_gray_1_2_4_to_8(r.png);
    if (png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0) {
        png_set_tRNS_to_alpha(r.png);
    }
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    channels = png_get_channels(r.png, r.info);
    const size_t row = size_t(header.width) * size_t(channels);
    if (channels < 1 || channels > 4 || png_get_rowbytes(r.png, r.info) != row) {
        return false;
    }
    r.pixels = static_cast<uint8_t*>(std::malloc(row * size_t(header.height)));
    r.rows   = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * size_t(header.height)));
    if (r.pixels == nullptr || r.rows == nullptr) {
        return false;
    }
    for (int y = 0; y < header.height; ++y) {
        r.rows[y] = r.pixels + size_t(y) * row;
    }
    png_read_image(r.png, r.rows);
    return true;
}

} // namespace

bool is_png_signature(const uint8_t* head, size_t size) {
    return size >= 8 && png_sig_cmp(head, 0, 8) == 0;
}

bool peek_png(const EncodedSource& source, EncodedImageHeader& header) {
    PngReader r;
    if (!r.ready() || !run_peek(r, source)) {
        return false;
    }
    const png_uint_32 width  = png_get_image_width(r.png, r.info);
    const png_uint_32 height = png_get_image_height(r.png, r.info);
    if (width == 0 || height == 0) { // no complete header
        return false;
    }
    header.width         = int(width);
    header.height        = int(height);
    header.channels      = expanded_channels(r.png, r.info);
    header.is_16_bit_pnm = false;
    return true;
}

uint8_t* decode_png(const EncodedSource& source, const EncodedImageHeader& header, int& stored_channels) {
    PngReader r;
    int channels = 0;
    if (!r.ready() || !run_decode(r, source, header, channels)) {
        return nullptr;
    }
    stored_channels = channels;
    uint8_t* pixels = r.pixels;
    r.pixels        = nullptr;
    return pixels;
}
