// Image loading, whole-file reading and writing, little-endian helpers.
#include "media_io.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <stb_image_resize.h>

#include "common.h"
#include "media_io_decode.h"

namespace {

// Process-wide limit of 67,108,864 pixels until it is set otherwise. The product is formed in 64
// bits.
std::atomic<uint64_t> g_decode_pixel_limit{uint64_t(8192) * 8192};

// Grey becomes RGB, grey + alpha RGBA. Frees `pixels`; null when out of memory.
uint8_t* promote_grey(uint8_t* pixels, int width, int height, int stored, int target) {
    // `target` must be `stored` + 2: one stored byte becomes three, two become four. With a target
    // of 4 the loop reads a second byte per pixel, which exists only when two are stored.
    const size_t count = size_t(width) * size_t(height);
    auto* out          = static_cast<uint8_t*>(std::malloc(count * size_t(target)));
    if (out != nullptr) {
        for (size_t i = 0; i < count; ++i) {
            const uint8_t grey = pixels[i * stored];
            out[i * target]     = grey;
            out[i * target + 1] = grey;
            out[i * target + 2] = grey;
            if (target == 4) {
                out[i * target + 3] = pixels[i * stored + 1];
            }
        }
    }
    // The input is released on failure too, so the caller must drop its old pointer whatever comes
    // back.
    std::free(pixels);
    return out;
}

} // namespace

uint64_t image_decode_pixel_limit() {
    // Relaxed order is enough because the number guards no other data; a load running in parallel
    // sees either the old or the new limit.
    return g_decode_pixel_limit.load(std::memory_order_relaxed);
}

void set_image_decode_pixel_limit(uint64_t pixels) {
    g_decode_pixel_limit.store(pixels, std::memory_order_relaxed);
}

// Checks the arguments and the header, decodes, settles the channel count, then crops and resizes
// if a size is expected. Each step that replaces the buffer frees the one before it, and each
// failure after decoding frees the current one, so the caller owns just the returned pointer and
// releases it with free(). `len` matters only for memory input.
uint8_t* load_image_common(bool from_memory, const char* image_path_or_bytes, int len, int& width, int& height,
                           int expected_width, int expected_height, int desired_channels, int& channels) {
    const char* source = from_memory ? "memory" : image_path_or_bytes;
    // A length of zero or less has to be refused here, since a negative one would become a huge
    // size_t in the calls below.
    if (image_path_or_bytes == nullptr || desired_channels < 0 || desired_channels > 4 ||
        (from_memory && len <= 0)) {
        EX_LOG_ERROR("load image from '%s' failed", source != nullptr ? source : "(null)");
        return nullptr;
    }

    // The size comes from the header alone: an image above the limit is
    // refused before any pixel is decoded, and an unknown format fails here.
    EncodedImageHeader header;
    const bool known = from_memory ? peek_encoded_image(reinterpret_cast<const uint8_t*>(image_path_or_bytes),
                                                        size_t(len), header)
                                   : peek_encoded_image_file(image_path_or_bytes, header);
    if (!known) {
        EX_LOG_ERROR("load image from '%s' failed", source);
        return nullptr;
    }
    // Multiplied in 64 bits, as 65536 x 65536 would overflow an int. The limit itself is allowed:
    // with the default, 8192x8192 passes and 8192x8193 does not.
    if (uint64_t(header.width) * uint64_t(header.height) > image_decode_pixel_limit()) {
        EX_LOG_ERROR("load image from '%s' failed: %dx%d is above the limit of %llu pixels", source, header.width,
                     header.height, (unsigned long long)image_decode_pixel_limit());
        return nullptr;
    }
    if (header.is_16_bit_pnm) {
        EX_LOG_ERROR("load image from '%s' failed: 16-bit PNM is not supported", source);
        return nullptr;
    }

    int stored       = 0;
    uint8_t* pixels  = from_memory ? decode_encoded_image(reinterpret_cast<const uint8_t*>(image_path_or_bytes),
                                                          size_t(len), header, desired_channels, width, height,
                                                          stored)
                                   : decode_encoded_image_file(image_path_or_bytes, header, desired_channels, width,
                                                               height, stored);
    if (pixels == nullptr) {
        EX_LOG_ERROR("load image from '%s' failed", source);
        return nullptr;
    }

    // Zero means that the image decides: 1 channel becomes 3, 2 become 4, and 3 or 4 stay as they
    // are.
    if (desired_channels == 0) {
        channels = stored;
        if (stored == 1 || stored == 2) {
            channels = stored + 2;
            pixels   = promote_grey(pixels, width, height, stored, channels);
            if (pixels == nullptr) {
                EX_LOG_ERROR("error: allocate memory for channel promotion, image_path = %s", source);
                return nullptr;
            }
        }
    } else {
        // Missing channels are not made up: asking for 4 from an image with 3 is an error. An
        // image with more than requested is accepted, and the buffer is then read with
        // `desired_channels` bytes per pixel.
        if (stored < desired_channels) {
            std::fprintf(stderr,
                         "the number of channels for the input image must be >= %d,but got %d channels, "
                         "image_path = %s",
                         desired_channels, stored, source);
            std::free(pixels);
            return nullptr;
        }
        channels = desired_channels;
    }

    // Both sides must be positive before the aspect ratio below divides by the height.
    if (width < 1) {
        EX_LOG_ERROR("error: the width of image must be greater than 0, image_path = %s", source);
        std::free(pixels);
        return nullptr;
    }
    if (height < 1) {
        EX_LOG_ERROR("error: the height of image must be greater than 0, image_path = %s", source);
        std::free(pixels);
        return nullptr;
    }

    // Both expected sides must be given; with only one of them the image keeps its decoded size.
    if (expected_width >= 1 && expected_height >= 1 && (width != expected_width || height != expected_height)) {
        // Centre crop to the expected aspect ratio.
        const float w     = float(width);
        const float h     = float(height);
        const float ratio = float(unsigned(expected_width)) / float(unsigned(expected_height));
        int crop_width    = width;
        int crop_height   = height;
        int left          = 0;
        int top           = 0;
        // A side the ratio would round to nothing keeps one pixel: the resize
        // below cannot take an empty image.
        if (w / h > ratio) {
            // Too wide: the full height stays and the sides go. For 1000x500 to a square the ratio
            // is 1, so crop_width is 500 and left is 250.
            crop_width = std::max(1, int(ratio * h));
            left       = (width - crop_width) / 2;
        } else if (w / h < ratio) {
            // Too tall: the full width stays. 500x1000 to a square gives crop_height 500 and top
            // 250.
            crop_height = std::max(1, int(w / ratio));
            top         = (height - crop_height) / 2;
        }
        // A surplus of one pixel halves to an offset of 0 and skips the crop. 513x512 to 512x512
        // goes whole into the resize, which absorbs the extra column.
        if (left != 0 || top != 0) {
            EX_LOG_INFO("crop input image from %dx%d to %dx%d, image_path = %s", width, height, crop_width, crop_height,
                     source);
            const size_t row = size_t(crop_width) * size_t(channels);
            auto* cropped    = static_cast<uint8_t*>(std::malloc(row * size_t(crop_height)));
            if (cropped == nullptr) {
                EX_LOG_ERROR("error: allocate memory for crop\n");
                std::free(pixels);
                return nullptr;
            }
            for (int y = 0; y < crop_height; ++y) {
                // Byte offset of the first kept pixel in source row top + y; rows are packed
                // without padding.
                const size_t from = (size_t(top + y) * size_t(width) + size_t(left)) * size_t(channels);
                std::memcpy(cropped + size_t(y) * row, pixels + from, row);
            }
            std::free(pixels);
            pixels = cropped;
            width  = crop_width;
            height = crop_height;
        }

        EX_LOG_INFO("resize input image from %dx%d to %dx%d", width, height, expected_width, expected_height);
        auto* resized = static_cast<uint8_t*>(
            std::malloc(size_t(expected_width) * size_t(expected_height) * size_t(channels)));
        if (resized == nullptr) {
            EX_LOG_ERROR("error: allocate memory for resize input image\n");
            std::free(pixels);
            return nullptr;
        }
        // A stride of 0 means packed rows. With 4 channels, index 3 is named as alpha, so colours
        // are weighted by it and transparent pixels do not bleed into their neighbours. The sRGB
        // setting makes the filter average in linear light.
        stbir_resize_uint8_generic(pixels, width, height, 0, resized, expected_width, expected_height, 0, channels,
                                   channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                   STBIR_FILTER_BOX, STBIR_COLORSPACE_SRGB, nullptr);
        std::free(pixels);
        pixels = resized;
        width  = expected_width;
        height = expected_height;
    }
    return pixels;
}

uint8_t* load_image_from_file(const char* image_path, int& width, int& height, int& channels, int expected_width,
                              int expected_height, int desired_channels) {
    return load_image_common(false, image_path, 0, width, height, expected_width, expected_height, desired_channels,
                             channels);
}

uint8_t* load_image_from_memory(const char* image_bytes, int len, int& width, int& height, int& channels,
                                int expected_width, int expected_height, int desired_channels) {
    return load_image_common(true, image_bytes, len, width, height, expected_width, expected_height,
                             desired_channels, channels);
}

bool load_vx_image_from_file(VXImage& image, const char* image_path, int expected_width, int expected_height,
                             int desired_channels) {
    int width       = 0;
    int height      = 0;
    int channels    = desired_channels;
    uint8_t* pixels = load_image_common(false, image_path, 0, width, height, expected_width, expected_height,
                                        desired_channels, channels);
    // Stored before the test, so a failed load leaves a null data pointer and the other fields as
    // they were. A buffer the image held earlier is not freed here and remains the caller's
    // concern.
    image.data      = pixels;
    if (pixels == nullptr) {
        return false;
    }
    image.width   = uint32_t(width);
    image.height  = uint32_t(height);
    image.channel = uint32_t(channels);
    return true;
}

// A RIFF container starts with its tag, then four bytes of length, then the form type. The length
// is not looked at, so the test needs 12 bytes and says nothing about the rest.
bool is_webp_signature(const uint8_t* data, size_t size) {
    return data != nullptr && size >= 12 && std::memcmp(data, "RIFF", 4) == 0 &&
           std::memcmp(data + 8, "WEBP", 4) == 0;
}

bool read_binary_file_bytes(const char* path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg() gives -1 when the position can't be determined; the cast to size_t would turn that
    // into an enormous resize.
    if (size < 0) {
        return false;
    }
    in.seekg(0, std::ios::beg);
    out.resize(size_t(size));
    if (size > 0) {
        in.read(reinterpret_cast<char*>(out.data()), size);
    }
    // A read that comes up short sets the fail bit, so the result is false and `out` must not be
    // used. An empty file succeeds with an empty vector.
    return bool(in);
}

bool write_binary_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Opening truncates, so old content is gone even if the write then fails. Empty input still
    // leaves an empty file behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    if (bytes.empty()) {
        return true;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// Needs four readable bytes. Each is widened before the shift, because a byte of 128 or more
// shifted by 24 would not fit a signed int. The bytes 78 56 34 12 (hex) give 0x12345678 on any
// host.
uint32_t read_u32_le_bytes(const uint8_t* data) {
    return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

// Appends the low byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
void write_u32_le(std::vector<uint8_t>& out, uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    out.insert(out.end(), bytes, bytes + 4);
}

void write_u16_le(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// Reports nothing itself; a failed write shows only in the stream's error flag, which the caller
// can read with ferror(). The same holds for the other FILE writers here.
void write_u32_le(FILE* file, uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    std::fwrite(bytes, 1, 4, file);
}

void write_u16_le(FILE* file, uint16_t value) {
    const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
    std::fwrite(bytes, 1, 2, file);
}

void patch_u32_le(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    // Written as a subtraction because offset + 4 could wrap around. In a buffer of 10 bytes
    // offset 6 is the last that fits; 7 leaves the buffer unchanged.
    if (offset > out.size() || out.size() - offset < 4) {
        return;
    }
    out[offset]     = uint8_t(value);
    out[offset + 1] = uint8_t(value >> 8);
    out[offset + 2] = uint8_t(value >> 16);
    out[offset + 3] = uint8_t(value >> 24);
}

// `code` must point to at least four characters; exactly four are copied and no terminator is
// added.
void write_fourcc(std::vector<uint8_t>& out, const char* code) {
    out.insert(out.end(), code, code + 4);
}

void write_fourcc(FILE* file, const char* code) {
    std::fwrite(code, 1, 4, file);
}
