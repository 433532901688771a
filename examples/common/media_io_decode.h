// The image decoder behind media_io's image loading (stb_image, built by the
// project): a look at the header alone, and decoding with memory bounded by
// the size the header declares. Decoded buffers come from the C allocator and
// are released with free().
#pragma once

#include <cstddef>
#include <cstdint>

struct EncodedImageHeader {
    int width          = 0;
    int height         = 0;
    int channels       = 0;     // stored channel count
    bool is_16_bit_pnm = false; // a PNM with 16-bit samples: not decoded
};

// The header of an encoded image; false when no known format is recognised.
bool peek_encoded_image(const uint8_t* data, size_t size, EncodedImageHeader& header);
bool peek_encoded_image_file(const char* path, EncodedImageHeader& header);

// Decodes the image whose header was peeked; no single allocation exceeds
// what an image of the header's size can need. Null on failure (a 16-bit PNM
// included). `desired_channels` 0 keeps the stored count.
uint8_t* decode_encoded_image(const uint8_t* data, size_t size, const EncodedImageHeader& header,
                              int desired_channels, int& width, int& height, int& stored_channels);
uint8_t* decode_encoded_image_file(const char* path, const EncodedImageHeader& header, int desired_channels,
                                   int& width, int& height, int& stored_channels);
