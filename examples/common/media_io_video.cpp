// Motion-JPEG AVI with a PCM sound stream, and WAV writing and reading.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <stb_image_write.h>

#include "common.h"
#include "media_io.h"

namespace {

// One idx1 record, 16 bytes in the file. The offset counts from the start of the file to the
// chunk's code, and size is the payload without the 8 header bytes or the pad byte.
struct IndexEntry {
    char code[4];
    uint32_t flags;
    uint32_t offset;
    uint32_t size;
};

// Equal in value to the next constant but for another field: this one marks an index record, the
// other two go into the flags of the main header.
constexpr uint32_t kAviKeyFrame  = 0x10;
constexpr uint32_t kAviHasIndex  = 0x10;
constexpr uint32_t kAviInterleaved = 0x100;

// Callback for the JPEG writer. It appends to the vector in context, so the caller has to empty
// that vector between images.
void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// Sound that is missing or empty does not make the video fail; the file is then written with the
// picture stream alone.
bool usable(const VXAudio* audio) {
    return audio != nullptr && audio->samples != nullptr && audio->frame_count != 0 && audio->channels != 0 &&
           audio->sample_rate != 0;
}

// AVI sound: outside [-1, 1] saturates at +-32767, NaN is silence.
int16_t avi_sample(float value) {
    // NaN has to be caught first: it fails both range comparisons below, and converting it to an
    // integer is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    if (value < -1.0f) {
        return -32767;
    }
    if (value > 1.0f) {
        return 32767;
    }
    // Scaling by 32767 keeps the range symmetric, so -32768 is not produced. In the default
    // rounding mode halves go to the even neighbour: 0.5 gives 16383.5 and becomes 16384.
    return int16_t(std::nearbyint(value * 32767.0f));
}

// WAV sound: clamped with the NaN-ignoring min/max, so NaN becomes 1.
int16_t wav_sample(float value) {
    return int16_t(std::nearbyint(std::fmax(-1.0f, std::fmin(1.0f, value)) * 32767.0f));
}

void write_zeros(std::vector<uint8_t>& out, size_t count) {
    out.insert(out.end(), count, 0);
}

// RIFF chunks start at even offsets, so an odd payload gets a pad byte that the size field does
// not count: 5 bytes of data take 8 + 5 + 1 = 14.
void write_chunk(std::vector<uint8_t>& out, const char* code, const uint8_t* data, size_t size) {
    write_fourcc(out, code);
    write_u32_le(out, uint32_t(size));
    out.insert(out.end(), data, data + size);
    if (size % 2 != 0) {
        out.push_back(0);
    }
}

uint16_t read_u16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Turns the result of a builder into 0 or -1. Empty bytes mean the builder failed, so no file is
// opened for them.
int write_video_file(const char* path, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) {
        return -1;
    }
    if (path == nullptr || !write_binary_file_bytes(path, bytes)) {
        std::perror("Error opening file for writing");
        return -1;
    }
    return 0;
}

} // namespace

// Lays the file out in memory in order: headers, the movi list with the frames and then the sound,
// the optional comment, the index. The RIFF and movi sizes are written as 0 and patched once
// known. Any failure returns an empty vector, not a partial file.
std::vector<uint8_t> create_mjpg_avi_from_vx_images_to_vector(const VXImage* frames, int frame_count, int fps,
                                                              int quality, const VXAudio* audio,
                                                              const std::string& comment) {
    if (frames == nullptr || frame_count <= 0) {
        std::fprintf(stderr, "Error: Image array is empty.\n");
        return {};
    }
    // The first frame sets the channel count for encoding all frames and the width and height in
    // the headers, so callers must pass frames that agree in all three.
    const uint32_t channels = frames[0].channel;
    if (channels != 3 && channels != 4) {
        std::fprintf(stderr, "Error: Unsupported channel count: %u\n", channels);
        return {};
    }
    const int clamped = std::clamp(quality, 1, 90);
    if (clamped != quality) {
        EX_LOG_VERBOSE("create_mjpg_avi...(): compression quality was limited from %i to %i", quality, clamped);
    }

    // The whole file must stay within the 32-bit sizes of RIFF.
    const uint64_t kRiffLimit = std::numeric_limits<uint32_t>::max();
    std::vector<int16_t> pcm;
    const bool with_sound = usable(audio);
    if (with_sound) {
        const uint64_t count = audio->frame_count * uint64_t(audio->channels);
        // Two bytes a sample is why half the limit applies to the count. Bounding the frame count
        // as well rejects inputs whose 64-bit product could have wrapped.
        if (audio->frame_count > kRiffLimit || count > kRiffLimit / 2) {
            std::fprintf(stderr, "Error: Sound too long for an AVI file.\n");
            return {};
        }
        pcm.resize(size_t(count));
        for (size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = avi_sample(audio->samples[i]);
        }
    }
    const uint32_t width        = frames[0].width;
    const uint32_t height       = frames[0].height;
    const uint32_t frame_bytes  = uint32_t(uint64_t(width) * height * 3);
    // Bytes of one sound frame and of one second of sound. Stereo at 48000 Hz gives 4 and 192000.
    const uint32_t sound_align  = with_sound ? 2 * audio->channels : 0;
    const uint32_t sound_rate   = with_sound ? audio->sample_rate * sound_align : 0;
    const uint32_t pcm_bytes    = uint32_t(pcm.size() * 2);

    std::vector<uint8_t> out;
    out.reserve(size_t(frame_count) * 1024);
    write_fourcc(out, "RIFF");
    // Remembered as an offset, not a pointer, because the vector may reallocate as it grows.
    const size_t riff_size_at = out.size();
    write_u32_le(out, 0);
    write_fourcc(out, "AVI ");

    write_fourcc(out, "LIST");
    // The size of the header list, fixed by its contents: 4 for "hdrl", 8 + 56 for avih and 8 +
    // 116 for the video stream make 192. The sound stream adds 8 + 92 = 100. Changing a field
    // below means changing these numbers.
    write_u32_le(out, with_sound ? 292 : 192);
    write_fourcc(out, "hdrl");
    write_fourcc(out, "avih");
    write_u32_le(out, 56);
    // Integer division drops the fraction: 24 frames a second gives 41666. A rate of zero or less
    // is written as 0, which also avoids dividing by zero.
    write_u32_le(out, fps > 0 ? uint32_t(1000000 / fps) : 0); // microseconds per frame
    write_u32_le(out, 0);                                     // max bytes per second
    write_u32_le(out, 0);                                     // padding granularity
    write_u32_le(out, kAviHasIndex | kAviInterleaved);
    write_u32_le(out, uint32_t(frame_count));
    write_u32_le(out, 0); // initial frames
    write_u32_le(out, with_sound ? 2 : 1);
    write_u32_le(out, frame_bytes); // suggested buffer size
    write_u32_le(out, width);
    write_u32_le(out, height);
    write_zeros(out, 16); // reserved

    write_fourcc(out, "LIST");
    // 4 for "strl", 8 + 56 for strh and 8 + 40 for strf.
    write_u32_le(out, 116);
    write_fourcc(out, "strl");
    write_fourcc(out, "strh");
    write_u32_le(out, 56);
    write_fourcc(out, "vids");
    write_fourcc(out, "MJPG");
    write_u32_le(out, 0); // flags
    write_u16_le(out, 0); // priority
    write_u16_le(out, 0); // language
    write_u32_le(out, 0); // initial frames
    // The frame rate is the next field divided by this scale, so a scale of 1 lets fps be stored
    // as it is.
    write_u32_le(out, 1); // scale
    write_u32_le(out, uint32_t(std::max(fps, 0)));
    write_u32_le(out, 0); // start
    write_u32_le(out, uint32_t(frame_count));
    write_u32_le(out, frame_bytes);
    write_u32_le(out, 0xFFFFFFFFu); // quality
    write_u32_le(out, 0);           // sample size
    write_zeros(out, 8);            // frame rectangle
    write_fourcc(out, "strf");
    write_u32_le(out, 40);
    // The same number twice on purpose: the chunk size first, then the header structure's own size
    // field.
    write_u32_le(out, 40);
    write_u32_le(out, width);
    write_u32_le(out, height);
    write_u16_le(out, 1);  // planes
    write_u16_le(out, 24); // bits per pixel
    write_fourcc(out, "MJPG");
    write_u32_le(out, frame_bytes);
    write_zeros(out, 16); // pixels per metre, colours used and important

    if (with_sound) {
        write_fourcc(out, "LIST");
        // 4 for "strl", 8 + 56 for strh and 8 + 16 for the plain PCM format.
        write_u32_le(out, 92);
        write_fourcc(out, "strl");
        write_fourcc(out, "strh");
        write_u32_le(out, 56);
        write_fourcc(out, "auds");
        write_u32_le(out, 0); // handler
        write_u32_le(out, 0); // flags
        write_u16_le(out, 0); // priority
        write_u16_le(out, 0); // language
        write_u32_le(out, 0); // initial frames
        // Scale and rate again form a quotient, here the sample rate: 192000 / 4 = 48000. One unit
        // of this stream is therefore one sound frame, which is the unit of the length below.
        write_u32_le(out, sound_align);
        write_u32_le(out, sound_rate);
        write_u32_le(out, 0); // start
        write_u32_le(out, uint32_t(audio->frame_count));
        write_u32_le(out, pcm_bytes);
        write_u32_le(out, 0xFFFFFFFFu);
        write_u32_le(out, sound_align);
        write_zeros(out, 8);
        write_fourcc(out, "strf");
        write_u32_le(out, 16);
        write_u16_le(out, 1); // PCM
        write_u16_le(out, uint16_t(audio->channels));
        write_u32_le(out, audio->sample_rate);
        write_u32_le(out, sound_rate);
        write_u16_le(out, uint16_t(sound_align));
        write_u16_le(out, 16);
    }

    write_fourcc(out, "LIST");
    // Patched after the last media chunk, when the length of the list is known.
    const size_t movi_size_at = out.size();
    write_u32_le(out, 0);
    write_fourcc(out, "movi");

    std::vector<IndexEntry> index;
    index.reserve(size_t(frame_count) + (with_sound ? 1 : 0));
    std::vector<uint8_t> jpeg;
    for (int i = 0; i < frame_count; ++i) {
        const VXImage& frame = frames[i];
        // The encoder callback appends, so without this each frame would carry the bytes of those
        // before it.
        jpeg.clear();
        if (frame.data == nullptr ||
            stbi_write_jpg_to_func(append_bytes, &jpeg, int(frame.width), int(frame.height), int(channels),
                                   frame.data, clamped) == 0) {
            std::fprintf(stderr, "Error: Failed to encode JPEG frame.\n");
            return {};
        }
        // Checked before the casts below, so that the offset and size put into the index fit 32
        // bits. The few bytes of chunk framing are left to the check at the end.
        if (out.size() + jpeg.size() > kRiffLimit) {
            std::fprintf(stderr, "Error: Video too large for an AVI file.\n");
            return {};
        }
        // Must come before write_chunk, because out.size() is the offset of the chunk only until
        // the chunk is written.
        index.push_back({{'0', '0', 'd', 'c'}, kAviKeyFrame, uint32_t(out.size()), uint32_t(jpeg.size())});
        write_chunk(out, "00dc", jpeg.data(), jpeg.size());
    }
    if (with_sound && pcm_bytes > 0) {
        if (out.size() + pcm_bytes > kRiffLimit) {
            std::fprintf(stderr, "Error: Video too large for an AVI file.\n");
            return {};
        }
        // The whole sound track is one chunk after the last frame, so a single index record covers
        // it.
        index.push_back({{'0', '1', 'w', 'b'}, 0, uint32_t(out.size()), pcm_bytes});
        write_fourcc(out, "01wb");
        write_u32_le(out, pcm_bytes);
        for (int16_t sample : pcm) {
            write_u16_le(out, uint16_t(sample));
        }
        if (pcm_bytes % 2 != 0) {
            out.push_back(0);
        }
    }
    // The size counts from just after its own four bytes, so it includes the "movi" code.
    patch_u32_le(out, movi_size_at, uint32_t(out.size() - movi_size_at - 4));

    if (!comment.empty()) {
        // The size field of ICMT counts the closing zero but not the pad byte. "abcd" has a text
        // size of 5, padded to 6, so two zeros follow it and the list size is 4 + 8 + 6 = 18.
        const size_t text_size = comment.size() + 1;
        const size_t padded    = text_size + text_size % 2;
        write_fourcc(out, "LIST");
        write_u32_le(out, uint32_t(4 + 8 + padded));
        write_fourcc(out, "INFO");
        write_fourcc(out, "ICMT");
        write_u32_le(out, uint32_t(text_size));
        out.insert(out.end(), comment.begin(), comment.end());
        write_zeros(out, 1 + padded - text_size);
    }

    write_fourcc(out, "idx1");
    write_u32_le(out, uint32_t(16 * index.size()));
    for (const IndexEntry& entry : index) {
        out.insert(out.end(), entry.code, entry.code + 4);
        write_u32_le(out, entry.flags);
        write_u32_le(out, entry.offset);
        write_u32_le(out, entry.size);
    }
    // The RIFF size leaves out the "RIFF" code and the size field itself. This check also covers
    // what the earlier ones did not count: framing, comment and index.
    if (out.size() - 8 > kRiffLimit) {
        std::fprintf(stderr, "Error: Video too large for an AVI file.\n");
        return {};
    }
    patch_u32_le(out, riff_size_at, uint32_t(out.size() - 8));
    return out;
}

// Returns 0 on success and -1 when building or writing fails.
int create_mjpg_avi_from_vx_images(const char* path, const VXImage* frames, int frame_count, int fps, int quality,
                                   const VXAudio* audio, const std::string& comment) {
    return write_video_file(path,
                            create_mjpg_avi_from_vx_images_to_vector(frames, frame_count, fps, quality, audio, comment));
}

std::vector<uint8_t> create_video_from_vx_images_to_vector(const std::string& format, const VXImage* frames,
                                                           int frame_count, int fps, int quality,
                                                           const VXAudio* audio, const std::string& comment) {
    // Motion-JPEG AVI is the one container we write: every name (".mp4",
    // "WEBM", ...) gets it.
    (void)format;
    return create_mjpg_avi_from_vx_images_to_vector(frames, frame_count, fps, quality, audio, comment);
}

int create_video_from_vx_images(const char* path, const VXImage* frames, int frame_count, int fps, int quality,
                                const VXAudio* audio, const std::string& comment) {
    // A null path is replaced only so that the extension can be taken. The frames are still
    // encoded, and write_video_file then returns -1 for that path.
    const std::string text = path != nullptr ? path : "";
    const size_t dot       = text.rfind('.');
    const std::string format = dot == std::string::npos ? std::string() : text.substr(dot);
    return write_video_file(
        path, create_video_from_vx_images_to_vector(format, frames, frame_count, fps, quality, audio, comment));
}

// Writes interleaved float samples as 16-bit PCM behind a 44-byte header. Arguments are checked
// before the file is opened, so bad ones leave an existing file alone; a write error later can
// leave a partial one.
bool write_wav_to_file(const std::string& path, const float* samples, uint64_t frame_count, uint32_t channels,
                       uint32_t sample_rate) {
    if (samples == nullptr || frame_count == 0 || channels == 0 || sample_rate == 0) {
        return false;
    }
    const uint64_t count = frame_count * uint64_t(channels);
    // The RIFF size is 36 + 2 * count and must fit 32 bits, hence the limit on count. The frame
    // limit rejects values whose product could have wrapped, and the channel count has a 16-bit
    // field.
    if (frame_count > std::numeric_limits<uint32_t>::max() ||
        count > (uint64_t(std::numeric_limits<uint32_t>::max()) - 36) / 2 || channels > 0xFFFF) {
        return false; // beyond the 32-bit sizes of the format
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const uint32_t data_bytes = uint32_t(count * 2);
    write_fourcc(file, "RIFF");
    // 36 is the rest of the header: 4 for "WAVE", 8 + 16 for the format chunk and 8 for the data
    // chunk's code and size. The data has an even length, so no pad byte is needed.
    write_u32_le(file, 36 + data_bytes);
    write_fourcc(file, "WAVE");
    write_fourcc(file, "fmt ");
    write_u32_le(file, 16);
    write_u16_le(file, 1);
    write_u16_le(file, uint16_t(channels));
    write_u32_le(file, sample_rate);
    write_u32_le(file, sample_rate * channels * 2);
    write_u16_le(file, uint16_t(channels * 2));
    write_u16_le(file, 16);
    write_fourcc(file, "data");
    write_u32_le(file, data_bytes);
    std::vector<uint8_t> block;
    block.reserve(8192);
    for (uint64_t i = 0; i < count; ++i) {
        // Going through an unsigned value makes the byte split well defined, low byte first: -2
        // becomes 0xFFFE and is stored as FE FF.
        const uint16_t value = uint16_t(wav_sample(samples[i]));
        block.push_back(uint8_t(value));
        block.push_back(uint8_t(value >> 8));
        // Each sample adds two bytes, so the block reaches exactly 8192 and stays within its
        // reserved space.
        if (block.size() >= 8192) {
            std::fwrite(block.data(), 1, block.size(), file);
            block.clear();
        }
    }
    // Writes the remainder, which is empty when the data filled the last block exactly.
    std::fwrite(block.data(), 1, block.size(), file);
    const bool ok = std::ferror(file) == 0;
    // The close is called first in the condition so that it happens even after a write error. Its
    // result counts too, because buffered bytes may reach the disk only then.
    return std::fclose(file) == 0 && ok;
}

// Walks the chunks, noting format and data, then validates both together and converts to
// interleaved floats. On false, samples is empty, but the rate and channel count may already hold
// header values, so callers must go by the result.
bool load_wav_from_memory(const uint8_t* data, size_t size, std::vector<float>& samples, uint32_t& sample_rate,
                          uint32_t& channels) {
    samples.clear();
    sample_rate = 0;
    channels    = 0;
    if (data == nullptr || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0 ||
        size < 20) {
        return false;
    }
    uint16_t format      = 0;
    uint16_t block_align = 0;
    uint16_t bits        = 0;
    bool have_data       = false;
    size_t data_start    = 0;
    uint32_t data_size   = 0;
    size_t at            = 12;
    // The position does not pass size, because the loop advances only over chunks that fit, so the
    // subtraction cannot wrap.
    while (size - at >= 8) {
        const uint8_t* header = data + at;
        const uint32_t chunk  = read_u32_le_bytes(header + 4);
        const size_t start    = at + 8;
        const size_t left     = size - start;
        if (std::memcmp(header, "fmt ", 4) == 0) {
            // The fields read below take 16 bytes, all of which must lie inside the buffer.
            if (chunk < 16 || chunk > left) {
                return false;
            }
            const uint8_t* fmt = data + start;
            format             = read_u16(fmt);
            channels           = read_u16(fmt + 2);
            sample_rate        = read_u32_le_bytes(fmt + 4);
            block_align        = read_u16(fmt + 12);
            bits               = read_u16(fmt + 14);
            // 0xFFFE marks the extensible layout, where the real format code opens the sub-format
            // field at byte 24. That layout needs a chunk of at least 40 bytes.
            if (format == 0xFFFE && chunk >= 40) {
                format = read_u16(fmt + 24); // first bytes of the sub-format
            }
        } else if (std::memcmp(header, "data", 4) == 0) {
            // Only noted here: the format chunk may still follow, and the size is checked against
            // the buffer after the loop. If there are several data chunks the last one seen is
            // used.
            have_data  = true;
            data_start = start;
            data_size  = chunk;
        }
        const size_t pad = chunk % 2;
        // Testing the size first keeps left - chunk from wrapping. A chunk without room for its
        // pad byte ends the walk but not the load, so a final data chunk of odd length is accepted
        // without its pad.
        if (chunk > left || left - chunk < pad) {
            break;
        }
        at = start + chunk + pad;
    }

    // The zero checks also protect the division by block_align below. A missing format chunk is
    // caught here too, as its fields are still zero.
    if (!have_data || data_size == 0 || channels == 0 || sample_rate == 0 || block_align == 0 || bits == 0) {
        return false;
    }
    // Rounds up to whole bytes: 24 bits take 3.
    const size_t sample_bytes = (size_t(bits) + 7) / 8;
    // A block may be wider than its samples need, and the extra bytes of each frame are skipped.
    // The data must hold at least one whole block and lie entirely within the buffer.
    if (block_align < channels * sample_bytes || (format != 1 && format != 3) || data_size < block_align ||
        data_size > size - data_start) {
        return false;
    }
    // Format 1 is integer PCM and 3 is floating point. The conversion below relies on this list:
    // its last branch takes whatever is left to be 32-bit integers.
    const bool supported = (format == 3 && (bits == 32 || bits == 64)) ||
                           (format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32));
    if (!supported) {
        return false;
    }

    // An incomplete frame at the end is dropped: 10 bytes in blocks of 4 give 2 frames.
    const size_t frames = data_size / block_align;
    samples.resize(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < channels; ++c) {
            const uint8_t* p = data + data_start + f * block_align + c * sample_bytes;
            float value      = 0.0f;
            if (format == 3 && bits == 32) {
                // Copied and not read through a cast pointer, since the sample may lie at an
                // unaligned address.
                std::memcpy(&value, p, 4);
            } else if (format == 3) {
                double wide = 0.0;
                std::memcpy(&wide, p, 8);
                value = float(wide);
            } else if (bits == 8) {
                // WAV stores 8-bit samples unsigned with 128 as silence, so 0 becomes -1 and 255
                // becomes 127 / 128.
                value = float(int(p[0]) - 128) / 128.0f;
            } else if (bits == 16) {
                value = float(int16_t(read_u16(p))) / 32768.0f;
            } else if (bits == 24) {
                // The three bytes are placed in the top of the word so that the shift back down
                // extends the sign: FF FF FF becomes 0xFFFFFF00 and then -1.
                const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
                value           = float(v) / 8388608.0f;
            } else {
                value = float(double(int32_t(read_u32_le_bytes(p))) / 2147483648.0);
            }
            samples[f * channels + c] = value;
        }
    }
    return true;
}

bool load_wav_from_file(const std::string& path, std::vector<float>& samples, uint32_t& sample_rate,
                        uint32_t& channels) {
    std::vector<uint8_t> bytes;
    if (!read_binary_file_bytes(path.c_str(), bytes)) {
        // Gives the same cleared outputs on a read failure as load_wav_from_memory sets at its
        // start, so old values do not survive.
        samples.clear();
        sample_rate = 0;
        channels    = 0;
        return false;
    }
    return load_wav_from_memory(bytes.data(), bytes.size(), samples, sample_rate, channels);
}
