// PNG and JPEG encoding with the generation metadata embedded.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <stb_image_write.h>

#include "common.h"
#include "generation_metadata.h"
#include "media_io.h"

// stb_image_write's deflate compressor: exported by the library, not declared
// in its header. Returns a zlib stream from malloc (null when out of memory).
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len, int quality);

namespace {

// The level stb's own PNG writer compresses at by default.
constexpr int kPngZlibQuality = 8;

// The JPEG length field has 16 bits and counts itself, so a segment holds at most 65535 bytes
// including it. The 14 bytes that embed_jpeg_metadata adds around the text leave 65535 - 14 =
// 65521 for the text.
constexpr size_t kJpegMaxText = 65521; // segment length 65535

// Row 0 is the ordinary byte table of the reflected polynomial 0xEDB88320. Row t holds the
// checksum state of a byte followed by t zero bytes, which lets crc32 fold eight input bytes with
// eight lookups.
struct CrcTable {
    uint32_t entries[8][256];
    CrcTable() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            entries[0][n] = c;
        }
        for (uint32_t n = 0; n < 256; ++n) {
            // Each row is derived from the one before it by pushing one more zero byte through row
            // 0, so row 0 must be complete before this loop runs.
            for (int t = 1; t < 8; ++t) {
                entries[t][n] = (entries[t - 1][n] >> 8) ^ entries[0][entries[t - 1][n] & 0xFF];
            }
        }
    }
};

// The CRC-32 of PNG chunks (ISO 3309), eight bytes a step.
uint32_t crc32(const uint8_t* data, size_t size) {
    // The table is built at the first call and shared by later ones; the language makes that
    // initialisation run once even with several threads.
    static const CrcTable table;
    const auto& t = table.entries;
    uint32_t crc  = 0xFFFFFFFFu;
    while (size >= 8) {
        // The running checksum overlaps only the first four bytes, so they are combined with it
        // here. They are assembled low byte first by shifts, which gives the same word on any
        // host.
        const uint32_t lo = crc ^ (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                                   uint32_t(data[3]) << 24);
        // A byte with more bytes behind it in the step needs a higher row: data[0] has seven after
        // it and uses row 7, data[7] has none and uses row 0.
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        size -= 8;
    }
    // The last zero to seven bytes go through row 0 one at a time. An empty input skips both loops
    // and returns 0.
    while (size-- > 0) {
        crc = t[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// PNG stores its integers high byte first. The returned position just past the value lets callers
// chain their writes.
uint8_t* put_u32_be(uint8_t* out, uint32_t value) {
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
    return out + 4;
}

bool is_ascii(const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

// One chunk: length, type, data, CRC of type and data. Returns the end.
uint8_t* put_chunk(uint8_t* out, const char* type, const uint8_t* data, size_t size) {
    // The length counts the data alone, without type or checksum, so a chunk takes size + 12
    // bytes. The caller must have that much room at out, as nothing here checks it.
    out = put_u32_be(out, uint32_t(size));
    uint8_t* typed = out;
    std::memcpy(out, type, 4);
    out += 4;
    // An empty chunk such as IEND passes a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (size > 0) {
        std::memcpy(out, data, size);
        out += size;
    }
    return put_u32_be(out, crc32(typed, size + 4));
}

// Bytes are read as signed because a filtered byte is a difference modulo 256: 255 stands for -1
// and adds 1 to the sum, not 255. Small sums tend to mean rows that deflate well.
inline int score(const uint8_t* bytes, int n) {
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += std::abs(int(int8_t(bytes[i])));
    }
    return sum;
}

// The PNG Paeth predictor for left a, above b and upper left c: it picks the neighbour closest to
// a + b - c. Ties must go to a, then b, then c, because a reader repeats the same choice. With a =
// 10, b = 20, c = 15 the estimate is 15, the distances are 5, 5 and 0, and c wins.
inline uint8_t paeth(int a, int b, int c) {
    const int p  = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return uint8_t(a);
    }
    return uint8_t(pb <= pc ? b : c);
}

// Filters one row (n bytes, bpp bytes a pixel, `up` the previous row or a row
// of zeros) with all five filter types into lines[0..4] and returns the type
// whose bytes, read as signed values, have the smallest absolute sum (the
// lowest type on ties).
int filter_row(const uint8_t* row, const uint8_t* up, int n, int bpp, uint8_t* const lines[5]) {
    uint8_t* none  = lines[0];
    uint8_t* sub   = lines[1];
    uint8_t* upf   = lines[2];
    uint8_t* avg   = lines[3];
    uint8_t* pae   = lines[4];
    std::memcpy(none, row, size_t(n));
    // The first pixel has no left neighbour, which PNG counts as zero. Sub then keeps the byte,
    // Average halves only the byte above, and Paeth reduces to the byte above.
    for (int i = 0; i < bpp; ++i) {
        sub[i] = row[i];
        avg[i] = uint8_t(row[i] - (up[i] >> 1));
        pae[i] = uint8_t(row[i] - up[i]);
    }
    for (int i = bpp; i < n; ++i) {
        sub[i] = uint8_t(row[i] - row[i - bpp]);
        // The sum is taken as int, so 255 + 255 does not wrap before it is halved. The difference
        // is then cut to a byte, as the filter works modulo 256.
        avg[i] = uint8_t(row[i] - ((int(row[i - bpp]) + int(up[i])) >> 1));
    }
    for (int i = 0; i < n; ++i) {
        upf[i] = uint8_t(row[i] - up[i]);
    }
    for (int i = bpp; i < n; ++i) {
        pae[i] = uint8_t(row[i] - paeth(row[i - bpp], up[i], up[i - bpp]));
    }
    int best       = 0;
    int best_score = INT_MAX;
    for (int type = 0; type < 5; ++type) {
        const int s = score(lines[type], n);
        // The strict comparison keeps the earlier type when two sums are equal.
        if (s < best_score) {
            best_score = s;
            best       = type;
        }
    }
    return best;
}

// Callback for the image writers: context is the vector to fill. It appends, so a writer may
// deliver its output in any number of pieces.
void append_to_vector(void* context, void* data, int size) {
    auto* out         = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

} // namespace

// Only the last extension counts, in any letter case: "a.b.PNG" is PNG. A name that is just ".png"
// has no extension by the filesystem rules and gives UNKNOWN.
EncodedImageFormat encoded_image_format_from_path(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char above 127 can be.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (extension == ".jpg" || extension == ".jpe" || extension == ".jpeg") {
        return EncodedImageFormat::JPEG;
    }
    if (extension == ".png") {
        return EncodedImageFormat::PNG;
    }
    if (extension == ".webp") {
        return EncodedImageFormat::WEBP;
    }
    return EncodedImageFormat::UNKNOWN;
}

// Builds the whole file in one buffer and hands it to write in a single call. A stride of 0 means
// tightly packed rows; a null text leaves the text chunk out, while an empty one still writes the
// keyword. Returns 1 once write has been called and 0 when it failed before that.
int stbi_ext_write_png_to_func(image_write_fn* write, void* context, int width, int height, int channels,
                               const void* pixels, int stride_bytes, const char* text) {
    if (write == nullptr || pixels == nullptr || width <= 0 || height <= 0 || channels < 1 || channels > 4) {
        return 0;
    }
    const uint64_t row_bytes = uint64_t(width) * uint64_t(channels);
    if (stride_bytes == 0) {
        stride_bytes = int(std::min<uint64_t>(row_bytes, INT_MAX));
    }
    // Each row gains one byte for its filter type. The product is taken in 64 bits, where it
    // cannot wrap for int sizes and four channels, and must fit the int that the compressor takes.
    const uint64_t filtered_size = (row_bytes + 1) * uint64_t(height);
    if (row_bytes > INT_MAX || uint64_t(stride_bytes) < row_bytes || filtered_size > INT_MAX) {
        return 0;
    }
    const int n = int(row_bytes);

    // Filtered image, plus five candidate rows and a row of zeros.
    auto* filtered = static_cast<uint8_t*>(std::malloc(size_t(filtered_size)));
    // Calloc matters for the sixth row, which stays zero and stands for the row above the image.
    // The first five are overwritten for each row.
    auto* scratch  = static_cast<uint8_t*>(std::calloc(6, size_t(n)));
    if (filtered == nullptr || scratch == nullptr) {
        std::free(filtered);
        std::free(scratch);
        return 0;
    }
    uint8_t* lines[5]  = {scratch, scratch + n, scratch + 2 * n, scratch + 3 * n, scratch + 4 * n};
    const uint8_t* zero = scratch + 5 * n;
    const auto* image   = static_cast<const uint8_t*>(pixels);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = image + size_t(y) * size_t(stride_bytes);
        // Prediction uses the unfiltered row above, so it points into the source image and not
        // into the filtered output.
        const uint8_t* up  = y == 0 ? zero : row - stride_bytes;
        const int type     = filter_row(row, up, n, channels, lines);
        uint8_t* out       = filtered + size_t(y) * size_t(n + 1);
        out[0]             = uint8_t(type);
        std::memcpy(out + 1, lines[type], size_t(n));
    }
    std::free(scratch);

    int zlib_size = 0;
    uint8_t* zlib = stbi_zlib_compress(filtered, int(filtered_size), &zlib_size, kPngZlibQuality);
    std::free(filtered);
    if (zlib == nullptr) {
        return 0;
    }

    // tEXt holds Latin-1, so only pure ASCII text goes there; any other byte
    // means UTF-8 text, which goes into an uncompressed iTXt chunk with no
    // language tag and no translated keyword.
    static const char* kKeyword = "parameters";
    // From here on zlib is owned by this function, so each early return has to free it.
    const size_t text_size      = text != nullptr ? std::strlen(text) : 0;
    const bool international    = text != nullptr && !is_ascii(text, text_size);
    const size_t text_header    = international ? 11 + 4 : 11; // keyword, zero [, flag, method, two empty texts]
    const uint64_t text_chunk   = text != nullptr ? 12 + text_header + uint64_t(text_size) : 0;
    // Signature 8, IHDR 12 + 13 = 25, the optional text chunk, then 12 bytes of framing each for
    // IDAT and IEND. The text "hi" gives a chunk of 12 + 11 + 2 = 25 bytes. The sum must match
    // what is written below, since the buffer has exactly this size.
    const uint64_t file_size    = 8 + 25 + text_chunk + 12 + uint64_t(zlib_size) + 12;
    if (file_size > INT_MAX) {
        std::free(zlib);
        return 0;
    }
    auto* file = static_cast<uint8_t*>(std::malloc(size_t(file_size)));
    if (file == nullptr) {
        std::free(zlib);
        return 0;
    }

    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Indexed by channel count: 1 is grey, 2 grey with alpha, 3 RGB, 4 RGBA. Entry 0 is not
    // reached, as zero channels are refused above.
    static const uint8_t kColourType[5] = {0, 0, 4, 2, 6};
    uint8_t* out = file;
    std::memcpy(out, kSignature, 8);
    out += 8;

    uint8_t header[13];
    put_u32_be(header, uint32_t(width));
    put_u32_be(header + 4, uint32_t(height));
    // Eight bits a sample; the three zeros further down select deflate, the standard filter set
    // and no interlacing.
    header[8]  = 8;
    header[9]  = kColourType[channels];
    header[10] = 0;
    header[11] = 0;
    header[12] = 0;
    out        = put_chunk(out, "IHDR", header, sizeof(header));

    if (text != nullptr) {
        // Keyword, separator and text are written in place, then checked together.
        out = put_u32_be(out, uint32_t(text_header + text_size));
        uint8_t* typed = out;
        std::memcpy(out, international ? "iTXt" : "tEXt", 4);
        std::memcpy(out + 4, kKeyword, 10);
        // The zero that ends the keyword, after 4 type bytes and 10 keyword bytes.
        out[14] = 0;
        if (international) {
            std::memset(out + 15, 0, 4); // not compressed, method 0, no language tag, no translated keyword
        }
        std::memcpy(out + 4 + text_header, text, text_size);
        // The checksum starts at the type and leaves out the length, as in put_chunk.
        out = put_u32_be(out + 4 + text_header + text_size, crc32(typed, 4 + text_header + text_size));
    }

    out = put_chunk(out, "IDAT", zlib, size_t(zlib_size));
    std::free(zlib);
    out = put_chunk(out, "IEND", nullptr, 0);

    write(context, file, int(out - file));
    std::free(file);
    return 1;
}

// Inserts the text as a JPEG comment segment (marker FF FE) in the form "parameters", zero, text,
// zero. Empty text is a success that changes nothing, and jpeg is also left as it was when false
// is returned.
bool embed_jpeg_metadata(std::vector<uint8_t>& jpeg, const std::string& text) {
    if (text.empty()) {
        return true;
    }
    if (jpeg.size() < 2 || text.size() > kJpegMaxText) {
        return false;
    }
    // The count is 2 for the length field, 11 for the keyword with its zero and 1 for the final
    // zero. It leaves out the two marker bytes, hence the length + 2 reserved below.
    const size_t length = text.size() + 14; // length field, "parameters\0", text, "\0"
    std::vector<uint8_t> segment;
    segment.reserve(length + 2);
    segment.push_back(0xFF);
    segment.push_back(0xFE);
    segment.push_back(uint8_t(length >> 8));
    segment.push_back(uint8_t(length));
    static const char kKeyword[] = "parameters";
    segment.insert(segment.end(), kKeyword, kKeyword + sizeof(kKeyword)); // with its zero
    segment.insert(segment.end(), text.begin(), text.end());
    segment.push_back(0);
    // After the JFIF APP0 segment when the file starts with one: readers
    // expect that marker right after the start of the image.
    size_t at = 2;
    if (jpeg.size() >= 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) {
        // The APP0 length counts its own two bytes but not the marker. A length of 16 puts the
        // insertion point at 4 + 16 = 20, just past the segment. A length that is too small or
        // runs past the data leaves it right after the two opening bytes.
        const size_t app0 = (size_t(jpeg[4]) << 8) | jpeg[5];
        if (app0 >= 2 && 4 + app0 <= jpeg.size()) {
            at = 4 + app0;
        }
    }
    jpeg.insert(jpeg.begin() + long(at), segment.begin(), segment.end());
    return true;
}

// An empty vector is the sole sign of failure, and WEBP and UNKNOWN give it too. Quality affects
// JPEG only.
std::vector<uint8_t> encode_image_to_vector(EncodedImageFormat format, const uint8_t* pixels, int width, int height,
                                            int channels, const nlohmann::json& generation_info, int quality) {
    std::vector<uint8_t> out;
    if (format == EncodedImageFormat::WEBP) {
        return out;
    }
    const std::string metadata = image_metadata_text(generation_info);
    if (format == EncodedImageFormat::JPEG) {
        if (pixels == nullptr || width <= 0 || height <= 0 || channels < 1 || channels > 4 ||
            stbi_write_jpg_to_func(append_to_vector, &out, width, height, channels, pixels, quality) == 0) {
            // Returns a fresh empty vector and not out, which may already hold part of an image.
            return {};
        }
        if (!embed_jpeg_metadata(out, metadata)) {
            EX_LOG_ERROR("generation metadata exceeds the container capacity or the encoded image is invalid");
            return {};
        }
        return out;
    }
    if (format == EncodedImageFormat::PNG) {
        // Empty metadata becomes a null pointer so that no text chunk is written.
        if (stbi_ext_write_png_to_func(append_to_vector, &out, width, height, channels, pixels,
                                       0, metadata.empty() ? nullptr : metadata.c_str()) == 0) {
            return {};
        }
        return out;
    }
    return out;
}

bool write_image_to_file(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
                         const nlohmann::json& generation_info, int quality) {
    const std::vector<uint8_t> bytes = encode_image_to_vector(encoded_image_format_from_path(path), pixels, width,
                                                              height, channels, generation_info, quality);
    // The image is encoded before the path is opened, so an unsupported extension or a failed
    // encode does not touch an existing file.
    if (bytes.empty()) {
        return false;
    }
    return write_binary_file_bytes(path, bytes);
}
