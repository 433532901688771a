// The format readers behind media_io_decode: PNG through libpng, JPEG through
// libjpeg-turbo, and the other formats through the project's mended copy of
// stb_image, which is built without its PNG and JPEG readers. Private to the
// decoder.
//
// Each reader peeks at a header, or decodes the whole image at its stored
// channel count into a buffer from the C allocator. A decode fails when the
// image's size is not the one its peeked header declared, so no buffer is
// sized by anything but that header. Nothing is thrown and nothing reads or
// writes outside its buffers, whatever the input holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "media_io_decode.h"

// The encoded bytes: a buffer, or a file open for reading at its start.
struct EncodedSource {
    const uint8_t* data = nullptr;
    size_t size         = 0;
    FILE* file          = nullptr;
};

// Largest side any reader accepts.
constexpr int k_max_image_side = 1 << 24;

bool is_png_signature(const uint8_t* head, size_t size);
bool peek_png(const EncodedSource& source, EncodedImageHeader& header);
uint8_t* decode_png(const EncodedSource& source, const EncodedImageHeader& header, int& stored_channels);

bool is_jpeg_signature(const uint8_t* head, size_t size);
bool peek_jpeg(const EncodedSource& source, EncodedImageHeader& header);
uint8_t* decode_jpeg(const EncodedSource& source, const EncodedImageHeader& header, int& stored_channels);

bool peek_stb(const EncodedSource& source, EncodedImageHeader& header);
uint8_t* decode_stb(const EncodedSource& source, const EncodedImageHeader& header, int& stored_channels);
