// The image decoder behind media_io's image loading: PNG through libpng, JPEG
// through libjpeg-turbo, the other formats through the project's mended copy
// of stb_image. A look at the header alone, and decoding with memory bounded
// by the size the header declares; no input makes either read or write
// outside its buffers. Decoded buffers come from the C allocator and are
// released with free().
#pragma once

#include <cstddef>
#include <cstdint>

struct EncodedImageHeader {
    int width          = 0;
    int height         = 0;
    int channels       = 0;     // stored channel count
    bool is_16_bit_pnm = false; // a PNM with 16-bit samples: not decoded
};

// The header of an encoded image; false when no known format is recognised,
// the header cannot be read, or it declares a side of 0 or above 2^24.
bool peek_encoded_image(const uint8_t* data, size_t size, EncodedImageHeader& header);
bool peek_encoded_image_file(const char* path, EncodedImageHeader& header);

// Decodes the image whose header was peeked; no single allocation exceeds
// what an image of the header's size can need, and an image whose size is not
// the header's fails. Null on failure (a 16-bit PNM included).
// `desired_channels` 0 keeps the stored count; 1 to 4 convert as stb_image
// does (grey copied to colour, colour to grey by its weights, alpha kept,
// dropped or opaque).
uint8_t* decode_encoded_image(const uint8_t* data, size_t size, const EncodedImageHeader& header,
                              int desired_channels, int& width, int& height, int& stored_channels);
uint8_t* decode_encoded_image_file(const char* path, const EncodedImageHeader& header, int desired_channels,
                                   int& width, int& height, int& stored_channels);
