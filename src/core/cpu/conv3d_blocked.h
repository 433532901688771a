// Inner loop of the 3-D convolution kernel's blocked direct sums (kernels
// 3x3 in space, stride 1 there): a block of output channels times a segment
// of an output row held in vector registers while every input row under it
// is read once per kernel row. One body per instruction set; the way itself
// (conv3d_blocked.cpp) pads the input rows and packs the kernel for it.
#pragma once

#include <cstdint>

namespace vx_cpu::conv3d {

// One call: `rows` output rows of a block of output channels.
struct BlockedRows {
    // Padded input rows [pairs][band_rows][stride]: output pixel x of output
    // row r reads columns x .. x + 2 of rows r .. r + 2 of each pair (a
    // channel and kernel frame), zeros standing for the padding. Rows are
    // readable up to the output width rounded up to the body's segment, plus 2.
    const float* band      = nullptr;
    int64_t      stride    = 0;
    int64_t      band_rows = 0;
    int64_t      pairs     = 0;
    // The block's kernel [pairs][9][channels of the body]: tap ky·3 + kx of
    // each pair, the block's channels innermost.
    const float* w = nullptr;
    int64_t      rows  = 0;
    int64_t      width = 0;
    // Row 0 of each channel of the block (null past the last output channel),
    // rows `ld` floats apart.
    float* const* out = nullptr;
    int64_t       ld  = 0;
    // When first, each sum starts from the channel's bias[o]; else from the
    // partial sums the outputs hold.
    bool         first = true;
    const float* bias  = nullptr;
};

using BlockedRowsFn = void (*)(const BlockedRows& a);

// A body and the shape of its register block.
struct BlockedBody {
    BlockedRowsFn rows;
    int           channels; // output channels of one block
    int           pixels;   // output pixels of one row segment
};

// The body of the active instruction set.
BlockedBody blocked_body();

namespace scalar {
constexpr int kBlockedChannels = 4, kBlockedPixels = 4;
void          blocked_rows(const BlockedRows& a);
} // namespace scalar
#if defined(__x86_64__) || defined(__i386__)
namespace avx2 {
constexpr int kBlockedChannels = 4, kBlockedPixels = 24;
void          blocked_rows(const BlockedRows& a);
} // namespace avx2
namespace avx512 {
constexpr int kBlockedChannels = 8, kBlockedPixels = 48;
void          blocked_rows(const BlockedRows& a);
} // namespace avx512
#endif

} // namespace vx_cpu::conv3d
