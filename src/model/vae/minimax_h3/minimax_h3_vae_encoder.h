// Convolutional encoder of the ZoduRuv-U3 video autoencoder. Clips are
// [W, H, T, C] graph tensors of one sample. Temporal convolutions are causal
// (frame t sees frames t - 2 .. t); spatial borders are reflected.
#pragma once

#include <cstdint>
#include <tuple>

#include "model/common/ggml_block.h"

namespace MiniMaxH3VAE {

// A 3-D convolution with `time_pad` units of two zero frames in front and
// `rings_h` / `rings_w` rings of reflection around each frame; no padding of
// its own.
class CausalConv3d : public Conv3d {
public:
    int32_t time_pad;
    int32_t rings_h;
    int32_t rings_w;

    CausalConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel,
                 std::tuple<int, int, int> stride, int32_t time_pad, int32_t rings_h, int32_t rings_w);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Group norm of every frame on its own.
class TemporalGroupNorm : public GroupNorm {
public:
    TemporalGroupNorm(int32_t groups, int64_t channels, float eps) : GroupNorm(groups, channels, eps, true) {}

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class ResnetBlock3D : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;

    ResnetBlock3D(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Reflection by one on the right and bottom (space factor 2), then a strided
// causal convolution.
class Downsample3D : public GGMLBlock {
public:
    int space_factor;

    Downsample3D(int64_t in_channels, int64_t out_channels, int time_factor, int space_factor);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Encoder : public GGMLBlock {
public:
    static constexpr int kStages = 6;

    // `base` channels of stage 0 (128 in the released network).
    explicit Encoder(int64_t base = 128);
    // [W, H, T, 3] normalised frames -> [W/16, H/16, T', 48].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

} // namespace MiniMaxH3VAE
