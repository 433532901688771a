// Plain records the pipelines hand across the library's inner boundary.
#pragma once

#include <cstdint>

namespace vx {

// One 8-bit image: width x height x channel bytes, the channels of a pixel
// adjacent, pixels left to right, rows top to bottom (pixel (x, y) starts at
// (y * width + x) * channel). Null data means no image. Buffers made by the
// library come from malloc and are released by their holder with free.
struct Image {
    uint32_t width   = 0;
    uint32_t height  = 0;
    uint32_t channel = 0;
    uint8_t* data    = nullptr;
};

// One sound track: `samples` frames of `channels` interleaved 32-bit float
// values (all channels of a frame, then the next frame).
struct Audio {
    uint32_t sample_rate = 0;
    uint32_t channels    = 0;
    int64_t samples      = 0;
    float* data          = nullptr;
};

} // namespace vx
