/*
 * Manages the lifetime of 8-bit images and turns images, frame sequences and sound into tensor
 * handles. Assignment, reset and destruction of an image owner go through release, so old pixels
 * and tensor references are dropped before new ones are stored. Byte sizes are worked out in
 * checked 64-bit arithmetic before pixels are copied. The conversion functions give the caller a
 * reference of its own, either by retaining an existing tensor or by creating one from the samples
 * or pixels.
 */
#include "resource_owners.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "core/log.h"

namespace {

// a * b, false when it does not fit in 64 bits.
bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) {
    // Dividing the limit avoids the very overflow it tests for: with a and b both 2^32 the
    // quotient is 2^32 - 1, b exceeds it and the product is refused. The zero test guards the
    // division.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
        return false;
    }
    out = a * b;
    return true;
}

// Bytes of a width x height x channel image; false when beyond range.
bool image_bytes(const VXImage& image, uint64_t& out) {
    uint64_t plane = 0;
    // Two 32-bit factors always fit in 64 bits, so it is the channel factor that can overflow. The
    // last test matters where size_t is narrower. 640 x 480 x 3 gives 921600.
    return checked_mul(uint64_t(image.width), uint64_t(image.height), plane) &&
           checked_mul(plane, uint64_t(image.channel), out) && out <= std::numeric_limits<size_t>::max();
}

} // namespace

// The members start from their defaults, so the release inside the assignment finds nothing to
// free.
VXImageOwner::VXImageOwner(const VXImageOwner& other) {
    *this = other;
}

VXImageOwner::VXImageOwner(VXImageOwner&& other) noexcept {
    *this = std::move(other);
}

VXImageOwner& VXImageOwner::operator=(const VXImageOwner& other) {
    if (this == &other) {
        return *this;
    }
    // Old contents go first, so each early return below leaves this owner empty instead of holding
    // its previous image.
    release();
    uint64_t bytes = 0;
    if (other.data == nullptr || !image_bytes(other, bytes) || bytes == 0) {
        return *this;
    }
    auto* pixels = static_cast<uint8_t*>(std::malloc(size_t(bytes)));
    if (pixels == nullptr) {
        return *this;
    }
    std::memcpy(pixels, other.data, size_t(bytes));
    reset(other.width, other.height, other.channel, pixels);
    return *this;
}

VXImageOwner& VXImageOwner::operator=(VXImageOwner&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    release();
    // Takes the five image fields as they are, pointers included. Clearing them in the source
    // afterwards keeps its destructor from freeing the same memory.
    static_cast<VXImage&>(*this) = other;
    owned_tensor                 = other.owned_tensor;
    static_cast<VXImage&>(other) = VXImage{};
    other.owned_tensor           = nullptr;
    return *this;
}

VXImageOwner::~VXImageOwner() {
    release();
}

void VXImageOwner::release() {
    if (data != nullptr) {
        // With a tensor set, data points into that tensor's storage and must not be passed to
        // free.
        if (data_tensor != nullptr) {
            vx_tensor_free(data_tensor);
        } else {
            std::free(data);
        }
    }
    static_cast<VXImage&>(*this) = VXImage{};
    if (owned_tensor != nullptr) {
        vx_tensor_free(owned_tensor);
        owned_tensor = nullptr;
    }
}

void VXImageOwner::reset(uint32_t new_width, uint32_t new_height, uint32_t new_channel, uint8_t* pixels) {
    release();
    if (pixels == nullptr) {
        return;
    }
    width   = new_width;
    height  = new_height;
    channel = new_channel;
    data    = pixels;
}

size_t VXImageOwner::byte_size() const {
    uint64_t bytes = 0;
    return image_bytes(*this, bytes) ? size_t(bytes) : 0;
}

VXAudio VXAudioOwner::view() const {
    VXAudio audio;
    audio.sample_rate = sample_rate;
    audio.channels    = channels;
    if (!samples.empty()) {
        audio.frame_count = frame_count();
        audio.samples     = samples.data();
    }
    return audio;
}

vx_tensor_t* image_tensor(const VXImage& image) {
    if (image.data == nullptr) {
        return nullptr;
    }
    vx_tensor_t* own = image.data_tensor;
    // The tensor is shared when it starts at the same address and has the same shape; otherwise
    // the pixels are copied below.
    if (own != nullptr && vx_tensor_data(own) == image.data && vx_tensor_type(own) == 1 &&
        vx_tensor_rank(own) == 3 && vx_tensor_dim(own, 0) == int64_t(image.channel) &&
        vx_tensor_dim(own, 1) == int64_t(image.width) && vx_tensor_dim(own, 2) == int64_t(image.height)) {
        return vx_tensor_retain(own);
    }
    uint64_t bytes = 0;
    if (!image_bytes(image, bytes)) {
        return nullptr;
    }
    const int64_t extents[3] = {int64_t(image.channel), int64_t(image.width), int64_t(image.height)};
    return vx_tensor_create(1, 3, extents, image.data, bytes);
}

vx_tensor_t* frames_tensor(const VXImage* frames, size_t count) {
    if (frames == nullptr || count == 0) {
        return nullptr;
    }
    const VXImage& first = frames[0];
    uint64_t frame_bytes = 0;
    uint64_t total       = 0;
    if (!image_bytes(first, frame_bytes) || frame_bytes == 0 || !checked_mul(frame_bytes, count, total) ||
        total > std::numeric_limits<size_t>::max() || count > uint64_t(std::numeric_limits<int64_t>::max())) {
        LOG_ERROR("invalid video frame storage size");
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        const VXImage& frame = frames[i];
        if (frame.data == nullptr || frame.width != first.width || frame.height != first.height ||
            frame.channel != first.channel) {
            LOG_ERROR("video frames must have matching dimensions and channels");
            return nullptr;
        }
    }
    auto* buffer = static_cast<uint8_t*>(std::malloc(size_t(total)));
    if (buffer == nullptr) {
        LOG_ERROR("out of memory for %zu video frames", count);
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        // The offset cannot overflow, because i * frame_bytes stays below the total checked above.
        std::memcpy(buffer + i * frame_bytes, frames[i].data, size_t(frame_bytes));
    }
    const int64_t extents[4] = {int64_t(first.channel), int64_t(first.width), int64_t(first.height),
                                int64_t(count)};
    vx_tensor_t* tensor      = vx_tensor_create(1, 4, extents, buffer, total);
    std::free(buffer);
    return tensor;
}

vx_tensor_t* audio_tensor(const VXAudio& audio) {
    if (audio.samples == nullptr) {
        return nullptr;
    }
    if (audio.data_tensor != nullptr) {
        return vx_tensor_retain(audio.data_tensor);
    }
    uint64_t count = 0;
    uint64_t bytes = 0;
    // Two channels of 48000 frames give 96000 samples, or 384000 bytes with a 4-byte float.
    if (!checked_mul(audio.channels, audio.frame_count, count) || !checked_mul(count, sizeof(float), bytes) ||
        audio.frame_count > uint64_t(std::numeric_limits<int64_t>::max())) {
        return nullptr;
    }
    const int64_t extents[2] = {int64_t(audio.channels), int64_t(audio.frame_count)};
    return vx_tensor_create(4, 2, extents, audio.samples, bytes);
}
