// The image decoder: picks the reader by the first bytes (PNG and JPEG by
// their signatures, anything else to stb_image), refuses headers of empty or
// oversized sides, and brings decoded pixels to the asked channel count.
#include "media_io_decode.h"

#include <cstdio>
#include <cstdlib>

#include "media_io_decoders.h"

namespace {

// Eight bytes is what is_png_signature needs; with fewer it returns false and a PNG file would go
// on to the JPEG test and then to stb_image. The JPEG test looks at three.
constexpr size_t k_signature_size = 8;

// Both the peek and the decode pass through this test, so later code can multiply the sides as
// size_t and index by channel count without checking again.
bool plausible(const EncodedImageHeader& header) {
    return header.width >= 1 && header.height >= 1 && header.width <= k_max_image_side &&
           header.height <= k_max_image_side && header.channels >= 1 && header.channels <= 4;
}

// `head` must hold the first bytes of the same image as `source`, and a file source must stand at
// its start, because the chosen reader parses from there. The result is gathered in a local, so
// `header` keeps its old value on failure.
bool peek_source(const EncodedSource& source, const uint8_t* head, size_t head_size, EncodedImageHeader& header) {
    EncodedImageHeader read;
    const bool ok = is_png_signature(head, head_size)    ? peek_png(source, read)
                    : is_jpeg_signature(head, head_size) ? peek_jpeg(source, read)
                                                         : peek_stb(source, read);
    if (!ok || !plausible(read)) {
        return false;
    }
    header = read;
    return true;
}

// stb's weights for grey from RGB.
uint8_t luma(const uint8_t* rgb) {
    // The weights add up to 256, so the shift by 8 divides by their sum: white stays 255, and pure
    // red gives 255 * 77 >> 8 = 76.
    return uint8_t((unsigned(rgb[0]) * 77 + unsigned(rgb[1]) * 150 + unsigned(rgb[2]) * 29) >> 8);
}

// A new buffer of `to` channels from one of `from` (both 1 to 4): grey is
// copied to colour, colour becomes grey by stb's weights, alpha is kept,
// dropped or made opaque. Frees `pixels`; null when out of memory.
uint8_t* convert_channels(uint8_t* pixels, size_t count, int from, int to) {
    auto* out = static_cast<uint8_t*>(std::malloc(count * size_t(to)));
    if (out != nullptr) {
        const bool colour_in = from >= 3;
        const bool alpha_in  = from == 2 || from == 4;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = pixels + i * size_t(from);
            uint8_t* q       = out + i * size_t(to);
            // Alpha is the last channel of a pixel: p[1] for grey + alpha, p[3] for RGBA.
            const uint8_t a  = alpha_in ? p[from - 1] : 255;
            if (to <= 2) {
                q[0] = colour_in ? luma(p) : p[0];
            } else {
                q[0] = p[0];
                q[1] = colour_in ? p[1] : p[0];
                q[2] = colour_in ? p[2] : p[0];
            }
            if (to == 2 || to == 4) {
                q[to - 1] = a;
            }
        }
    }
    // Freed even when the allocation failed, so the caller must replace its pointer with the
    // result and never touch the old one.
    std::free(pixels);
    return out;
}

uint8_t* decode_source(const EncodedSource& source, const uint8_t* head, size_t head_size,
                       const EncodedImageHeader& header, int desired_channels, int& width, int& height,
                       int& stored_channels) {
    // The header comes from the caller and may not be the product of a peek, so it is tested again
    // before any reader sizes a buffer from it.
    if (!plausible(header) || desired_channels < 0 || desired_channels > 4) {
        return nullptr;
    }
    int channels    = 0;
    // Same order of tests as in peek_source, so an image is decoded by the reader that read its
    // header.
    uint8_t* pixels = is_png_signature(head, head_size)    ? decode_png(source, header, channels)
                      : is_jpeg_signature(head, head_size) ? decode_jpeg(source, header, channels)
                                                           : decode_stb(source, header, channels);
    if (pixels == nullptr) {
        return nullptr;
    }
    width           = header.width;
    height          = header.height;
    // The count before conversion: an RGBA image asked for as 3 channels reports 4 here. These
    // outputs stay set even if the conversion below runs out of memory and the result is null.
    stored_channels = channels;
    if (desired_channels != 0 && desired_channels != channels) {
        pixels = convert_channels(pixels, size_t(width) * size_t(height), channels, desired_channels);
    }
    return pixels;
}

// A file opened for reading with its first bytes; closed when it goes.
class OpenedFile {
public:
    explicit OpenedFile(const char* path) : file_(path != nullptr ? std::fopen(path, "rb") : nullptr) {
        if (file_ != nullptr) {
            head_size_ = std::fread(head_, 1, sizeof(head_), file_);
            // The readers start at the current position, so the bytes taken for the signature must
            // be given back. A file shorter than the array just leaves a smaller head_size_.
            std::fseek(file_, 0, SEEK_SET);
        }
    }
    ~OpenedFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    // A copy would close the same FILE twice.
    OpenedFile(const OpenedFile&)            = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    bool is_open() const { return file_ != nullptr; }
    // Lends the FILE without passing ownership: the source is usable only while this object lives.
    EncodedSource source() const { return EncodedSource{nullptr, 0, file_}; }
    const uint8_t* head() const { return head_; }
    size_t head_size() const { return head_size_; }

private:
    FILE* file_ = nullptr;
    uint8_t head_[k_signature_size] = {};
    size_t head_size_ = 0;
};

} // namespace

bool peek_encoded_image(const uint8_t* data, size_t size, EncodedImageHeader& header) {
    if (data == nullptr || size == 0) {
        return false;
    }
    // The whole buffer doubles as the head, since the signature tests look only at its first
    // bytes.
    return peek_source(EncodedSource{data, size, nullptr}, data, size, header);
}

bool peek_encoded_image_file(const char* path, EncodedImageHeader& header) {
    const OpenedFile file(path);
    return file.is_open() && peek_source(file.source(), file.head(), file.head_size(), header);
}

uint8_t* decode_encoded_image(const uint8_t* data, size_t size, const EncodedImageHeader& header,
                              int desired_channels, int& width, int& height, int& stored_channels) {
    if (data == nullptr || size == 0) {
        return nullptr;
    }
    return decode_source(EncodedSource{data, size, nullptr}, data, size, header, desired_channels, width, height,
                         stored_channels);
}

uint8_t* decode_encoded_image_file(const char* path, const EncodedImageHeader& header, int desired_channels,
                                   int& width, int& height, int& stored_channels) {
    // The file is opened afresh, so it may have changed since its header was peeked; the PNG and
    // JPEG readers compare its size with `header` and fail on a difference.
    const OpenedFile file(path);
    if (!file.is_open()) {
        return nullptr;
    }
    return decode_source(file.source(), file.head(), file.head_size(), header, desired_channels, width, height,
                         stored_channels);
}
