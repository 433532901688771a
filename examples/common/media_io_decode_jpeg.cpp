// JPEG through libjpeg-turbo. Its errors unwind by longjmp to the function
// that set the jump point; only plain data lives in the frames between, and
// what must be released is held in a record the caller frees.
#include <cstdio> // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>

#include "media_io_decoders.h"

namespace {

// A progressive file may hold any number of scans, each a pass over the whole
// image: more than this many is refused.
constexpr int k_max_scans = 500;
// Memory the library may take: a few times the output (a progressive file
// keeps every coefficient of the image) and its own tables and buffers.
constexpr long k_memory_per_output_byte = 4;
constexpr long k_memory_slack           = 16L << 20;

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void fail_with_error(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

void no_message(j_common_ptr) {}

void limit_scans(j_common_ptr cinfo) {
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > k_max_scans) {
        fail_with_error(cinfo);
    }
}

struct JpegReader {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    bool created    = false;
    uint8_t* pixels = nullptr;

    ~JpegReader() {
        if (created) {
            jpeg_destroy_decompress(&cinfo);
        }
        std::free(pixels);
    }
};

// Sets up the reader on the source and reads the header; false on any error.
// Called right after the caller's setjmp.
void start(JpegReader& r, const EncodedSource& source) {
    r.cinfo.err                  = jpeg_std_error(&r.errors.manager);
    r.errors.manager.error_exit  = fail_with_error;
    r.errors.manager.output_message = no_message;
    jpeg_create_decompress(&r.cinfo);
    r.created                    = true;
    r.progress.progress_monitor  = limit_scans;
    r.cinfo.progress             = &r.progress;
    r.cinfo.mem->max_memory_to_use = k_memory_slack;
    if (source.file != nullptr) {
        jpeg_stdio_src(&r.cinfo, source.file);
    } else {
        jpeg_mem_src(&r.cinfo, source.data, static_cast<unsigned long>(source.size));
    }
    jpeg_read_header(&r.cinfo, TRUE);
}

// Grey stays grey, every colour space becomes RGB; CMYK is read as such and
// converted after, as Adobe's inverted samples.
bool choose_output(jpeg_decompress_struct& cinfo) {
    switch (cinfo.num_components) {
    case 1:
        cinfo.out_color_space = JCS_GRAYSCALE;
        return true;
    case 3:
        cinfo.out_color_space = JCS_RGB;
        return true;
    case 4:
        cinfo.out_color_space = JCS_CMYK;
        return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    default:
        return false;
    }
}

bool run_peek(JpegReader& r, const EncodedSource& source) {
    if (setjmp(r.errors.jump)) {
        return false;
    }
    start(r, source);
    return choose_output(r.cinfo);
}

bool run_decode(JpegReader& r, const EncodedSource& source, const EncodedImageHeader& header) {
    if (setjmp(r.errors.jump)) {
        return false;
    }
    start(r, source);
    if (!choose_output(r.cinfo) || r.cinfo.image_width != JDIMENSION(header.width) ||
        r.cinfo.image_height != JDIMENSION(header.height)) {
        return false;
    }
    const long output = long(header.width) * long(header.height) * long(r.cinfo.num_components);
    r.cinfo.mem->max_memory_to_use = output * k_memory_per_output_byte + k_memory_slack;
    jpeg_start_decompress(&r.cinfo);
    const size_t row = size_t(r.cinfo.output_width) * size_t(r.cinfo.output_components);
    if (r.cinfo.output_width != JDIMENSION(header.width) || r.cinfo.output_height != JDIMENSION(header.height) ||
        r.cinfo.output_components != r.cinfo.num_components) {
        return false;
    }
    r.pixels = static_cast<uint8_t*>(std::malloc(row * size_t(header.height)));
    if (r.pixels == nullptr) {
        return false;
    }
    while (r.cinfo.output_scanline < r.cinfo.output_height) {
        JSAMPROW line = r.pixels + size_t(r.cinfo.output_scanline) * row;
        if (jpeg_read_scanlines(&r.cinfo, &line, 1) != 1) {
            return false;
        }
    }
    return true;
}

// x * y / 255, rounded.
uint8_t scale(uint8_t x, uint8_t y) {
    const unsigned t = unsigned(x) * unsigned(y) + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

// Inverted CMYK (as Adobe writes it) to RGB, in place.
void cmyk_to_rgb(uint8_t* pixels, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* in = pixels + i * 4;
        const uint8_t k   = in[3];
        const uint8_t r = scale(in[0], k), g = scale(in[1], k), b = scale(in[2], k);
        pixels[i * 3]     = r;
        pixels[i * 3 + 1] = g;
        pixels[i * 3 + 2] = b;
    }
}

} // namespace

bool is_jpeg_signature(const uint8_t* head, size_t size) {
    return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

bool peek_jpeg(const EncodedSource& source, EncodedImageHeader& header) {
    JpegReader r;
    if (!run_peek(r, source) || r.cinfo.image_width == 0 || r.cinfo.image_height == 0) {
        return false;
    }
    header.width         = int(r.cinfo.image_width);
    header.height        = int(r.cinfo.image_height);
    header.channels      = r.cinfo.num_components == 1 ? 1 : 3;
    header.is_16_bit_pnm = false;
    return true;
}

uint8_t* decode_jpeg(const EncodedSource& source, const EncodedImageHeader& header, int& stored_channels) {
    JpegReader r;
    if (!run_decode(r, source, header)) {
        return nullptr;
    }
    stored_channels = r.cinfo.num_components == 1 ? 1 : 3;
    if (r.cinfo.num_components == 4) {
        cmyk_to_rgb(r.pixels, size_t(header.width) * size_t(header.height));
    }
    uint8_t* pixels = r.pixels;
    r.pixels        = nullptr;
    return pixels;
}
