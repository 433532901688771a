// Blocks of the learned video-latent upscalers: group normalisation over a
// whole clip, the residual block, the channel-to-pixel and channel-to-frame
// shuffles, a fixed binomial blur with a stride and the rational spatial
// resampler built from them. Video tensors are [W, H, T, C] in the graph
// (one sample); the 2-D stages take [W, H, C, N] with the frames as the batch.
// The blocks only build graph nodes and keep no state between graphs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace LTXVUpsampler {

// A 3x3x3 convolution with stride 1, padding 1 and a bias.
std::shared_ptr<Conv3d> make_conv3x3x3(int64_t in_channels, int64_t out_channels);
// A 3x3 convolution with stride 1, padding 1 and a bias.
std::shared_ptr<Conv2d> make_conv3x3(int64_t in_channels, int64_t out_channels);
// [W, H, A, B] -> [W, H, B, A], contiguous: a clip with its frames as the
// batch of the 2-D stages, and back.
ggml_tensor* swap_frames_and_channels(GGMLRunnerContext* ctx, ggml_tensor* x);

// Group normalisation of a clip: each group of consecutive channels is
// normalised over all of its values in every frame, then scaled by "weight"
// and shifted by "bias" (both F32 [C]).
class VideoGroupNorm : public GroupNorm {
public:
    VideoGroupNorm(int32_t num_groups, int64_t num_channels, float eps) : GroupNorm(num_groups, num_channels, eps) {}

    // x [W, H, T, C] -> [W, H, T, C]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// silu(norm2(conv2(silu(norm1(conv1(x))))) + x) with 3x3x3 convolutions.
class ResBlock : public GGMLBlock {
public:
    ResBlock(int64_t channels, int dims);
    // x [W, H, T, ch] -> same shape
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Channel groups of r·r into r×r pixel cells:
// out[X·r + j, Y·r + i, c, n] = in[X, Y, c·r² + i·r + j, n].
class PixelShuffleND : public UnaryBlock {
public:
    int32_t upscale_factor;

    explicit PixelShuffleND(int upscale_factor) : upscale_factor(upscale_factor) {}
    // x [W, H, C·r², N] -> [r·W, r·H, C, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Channel groups of r into r consecutive frames:
// out[X, Y, t·r + s, c] = in[X, Y, t, c·r + s].
class TemporalPixelShuffleND : public UnaryBlock {
public:
    int32_t upscale_factor;

    explicit TemporalPixelShuffleND(int upscale_factor) : upscale_factor(upscale_factor) {}
    // x [W, H, T, C·r] -> [W, H, T·r, C]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// A depthwise 5x5 binomial blur (rows 1 4 6 4 1, normalised to sum 1) with
// zero padding 2 and a stride; the identity with stride 1. The kernel is no
// weight of the checkpoint: it enters every graph as an input tensor.
class BlurDownsample : public GGMLBlock {
public:
    int64_t            channels;
    int32_t            stride;
    std::vector<float> kernel_data; // channels × 25 values, x fastest
    std::string        kernel_name; // graph name of the kernel input, set by init_params

    BlurDownsample(int64_t channels, int stride);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [W, H, ch, N] -> [⌊(W − 1) / stride⌋ + 1, ⌊(H − 1) / stride⌋ + 1, ch, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Enlargement of width and height by num / den: a 3x3 convolution to ch·num²
// channels, a pixel shuffle of num and a blur with stride den, run once over
// all frames.
class SpatialRationalResampler : public GGMLBlock {
public:
    int64_t channels;
    int32_t num;
    int32_t den;

    SpatialRationalResampler(int64_t channels, int num, int den);
    // x [W, H, T, ch] -> [⌊(num·W − 1) / den⌋ + 1, ⌊(num·H − 1) / den⌋ + 1, T, ch]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

} // namespace LTXVUpsampler
