// Reading and writing media: decoding input images (with optional crop and
// resize to an expected size), encoding PNG and JPEG with the generation
// metadata embedded, Motion-JPEG AVI with PCM sound, WAV, and the small file
// and little-endian helpers they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "resource_owners.h"

// ---- image loading ------------------------------------------------------------
//
// Decoded pixels are 8-bit, interleaved, rows packed top to bottom, in a
// buffer from the C allocator that the caller frees with free(). Readable
// formats: PNG (libpng), JPEG (libjpeg-turbo), and BMP, PSD, TGA, GIF first
// frame, HDR, PIC and PNM (stb_image, PNM with 8-bit samples only); 16-bit
// samples keep their high byte.
//
// desired_channels 0 keeps the stored count, but grey becomes RGB and grey +
// alpha becomes RGBA; 1 to 4 ask for that many channels and fail for a file
// that stores fewer. With an expected width and height (both at least 1) the
// image is centre-cropped to their aspect ratio and resized to that size.
//
// An image whose header declares more pixels than image_decode_pixel_limit()
// is refused before its pixels are decoded, and no allocation of the decoder
// exceeds what an image of the declared size can need. Failures are logged
// and give null; the outputs then hold whatever the decoder wrote.

// Pixel count above which encoded images are refused. The default is 8192 x
// 8192.
uint64_t image_decode_pixel_limit();
void set_image_decode_pixel_limit(uint64_t pixels);

// `image_path_or_bytes` is a file path, or with `from_memory` the `len`
// encoded bytes.
uint8_t* load_image_common(bool from_memory, const char* image_path_or_bytes, int len, int& width, int& height,
                           int expected_width, int expected_height, int desired_channels, int& channels);
uint8_t* load_image_from_file(const char* image_path, int& width, int& height, int& channels,
                              int expected_width = 0, int expected_height = 0, int desired_channels = 0);
uint8_t* load_image_from_memory(const char* image_bytes, int len, int& width, int& height, int& channels,
                                int expected_width = 0, int expected_height = 0, int desired_channels = 0);
// Fills the record: its data becomes the buffer (null on failure); width,
// height and channel count change only on success. The record does not own
// the buffer.
bool load_vx_image_from_file(VXImage& image, const char* image_path, int expected_width = 0,
                             int expected_height = 0, int desired_channels = 0);

// True for at least 12 bytes starting "RIFF" with "WEBP" at bytes 8 to 11.
bool is_webp_signature(const uint8_t* data, size_t size);

// ---- files and little-endian values -----------------------------------------------

// The whole file; true when it was read completely (an empty file too).
bool read_binary_file_bytes(const char* path, std::vector<uint8_t>& out);
// Writes (truncating) the bytes; true when all were written.
bool write_binary_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

uint32_t read_u32_le_bytes(const uint8_t* data);
void write_u32_le(std::vector<uint8_t>& out, uint32_t value);
void write_u16_le(std::vector<uint8_t>& out, uint16_t value);
void write_u32_le(FILE* file, uint32_t value);
void write_u16_le(FILE* file, uint16_t value);
// Overwrites 4 bytes at `offset` when they lie inside the vector.
void patch_u32_le(std::vector<uint8_t>& out, size_t offset, uint32_t value);
void write_fourcc(std::vector<uint8_t>& out, const char* code);
void write_fourcc(FILE* file, const char* code);

// ---- image encoding --------------------------------------------------------------

enum class EncodedImageFormat {
    JPEG    = 0,
    PNG     = 1,
    WEBP    = 2, // recognised by name; nothing encodes it
    UNKNOWN = 3,
};

// By the file name's extension, case-insensitively: .jpg/.jpe/.jpeg, .png,
// .webp; UNKNOWN for anything else (a name that is only ".png" included).
EncodedImageFormat encoded_image_format_from_path(const std::string& path);

// PNG (text chunk "parameters", see below) or JPEG (COM segment "parameters\0") of 8-bit
// pixels with 1 to 4 channels, carrying the image-metadata text of the
// generation-info document (none for a null one). JPEG quality follows stb's
// rules (0 means 90). Empty on failure; a document of the generation schema
// that misses a required key raises the JSON library's error.
std::vector<uint8_t> encode_image_to_vector(EncodedImageFormat format, const uint8_t* pixels, int width, int height,
                                            int channels, const nlohmann::json& generation_info = nullptr,
                                            int quality = 90);

// Receives the encoded bytes (the signature of stb's write callbacks).
typedef void image_write_fn(void* context, void* data, int size);

// PNG of 8-bit pixels, byte for byte what stb_image_write writes at its
// default settings, plus a text chunk "parameters" holding `text` when it is
// not null: tEXt for pure ASCII text, otherwise (UTF-8) an uncompressed iTXt
// chunk with empty language tag and translated keyword. The file reaches
// `write` in one call. Row stride 0 means width x channels. 1 on success; 0
// for invalid arguments, a file beyond 2 GiB or exhausted memory (then
// `write` is not called).
int stbi_ext_write_png_to_func(image_write_fn* write, void* context, int width, int height, int channels,
                               const void* pixels, int stride_bytes, const char* text);

// Inserts a COM segment "parameters\0" + text + "\0" right after the first two
// bytes (the start-of-image marker). True for an empty text (nothing
// inserted); false, leaving the bytes alone, for fewer than 2 bytes or a text
// above 65521 bytes.
bool embed_jpeg_metadata(std::vector<uint8_t>& jpeg, const std::string& text);

// Encodes by the path's format and writes the file; false when either fails.
bool write_image_to_file(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
                         const nlohmann::json& generation_info = nullptr, int quality = 90);

// ---- video and sound -------------------------------------------------------------

// Motion-JPEG AVI of the frames (3 or 4 channels, the first frame's count for
// all) at `fps`, JPEG quality clamped to 1..90, with the sound (when it has
// samples, channels, frames and a rate) as one 16-bit PCM stream after the
// frames and `comment` as the INFO/ICMT text (none when empty). Empty on
// failure, reported on standard error.
std::vector<uint8_t> create_mjpg_avi_from_vx_images_to_vector(const VXImage* frames, int frame_count, int fps,
                                                              int quality, const VXAudio* audio,
                                                              const std::string& comment);
// Writes it to `path`: 0 on success, -1 on failure.
int create_mjpg_avi_from_vx_images(const char* path, const VXImage* frames, int frame_count, int fps, int quality,
                                   const VXAudio* audio, const std::string& comment);
// The video in the named container format; Motion-JPEG AVI is the only one,
// whatever the name.
std::vector<uint8_t> create_video_from_vx_images_to_vector(const std::string& format, const VXImage* frames,
                                                           int frame_count, int fps, int quality,
                                                           const VXAudio* audio, const std::string& comment);
int create_video_from_vx_images(const char* path, const VXImage* frames, int frame_count, int fps, int quality,
                                const VXAudio* audio, const std::string& comment);

// 16-bit PCM WAV of frame_count x channels interleaved float samples (clamped
// to -1..1, a NaN as 1). False for no samples, a zero count or rate, or a
// write error.
bool write_wav_to_file(const std::string& path, const float* samples, uint64_t frame_count, uint32_t channels,
                       uint32_t sample_rate);
// Decodes 8/16/24/32-bit PCM and 32/64-bit float WAV (extensible headers
// included) into interleaved floats. False for anything else.
bool load_wav_from_memory(const uint8_t* data, size_t size, std::vector<float>& samples, uint32_t& sample_rate,
                          uint32_t& channels);
bool load_wav_from_file(const std::string& path, std::vector<float>& samples, uint32_t& sample_rate,
                        uint32_t& channels);
