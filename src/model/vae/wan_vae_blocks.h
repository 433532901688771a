// Blocks of the Wan causal 3-D video autoencoder. Clips are [W, H, T, C]
// graph tensors of one sample. Every temporal convolution is causal; a clip
// is run in chunks (the first frame alone, then groups of frames), and each
// cache-using layer keeps the last two frames of its input in its slot of a
// caller-owned feature cache, so that the next chunk continues the same
// causal convolution. A layer takes the slot at `cache_index` and advances
// the index by one; the caller resets the index to 0 before each network
// call. The first chunk is neither upsampled nor downsampled in time.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "model/common/ggml_block.h"

namespace WAN {

// Slots of a feature cache; null while empty.
using FeatureCache = std::vector<ggml_tensor*>;

// Causal 3-D convolution: 2·pt zero frames (or the cached frames) in front,
// none behind; W and H padded on both sides (wrapped under the context's
// circular flags). A stored weight of time extent 1 gives kernel time 1.
class CausalConv3d : public GGMLBlock {
public:
    int64_t                   in_channels;
    int64_t                   out_channels;
    std::tuple<int, int, int> kernel_size; // (time, height, width)
    std::tuple<int, int, int> stride;
    std::tuple<int, int, int> padding;
    std::tuple<int, int, int> dilation;
    bool                      bias;
    float                     scale = 1.0f; // input pre-scale, undone on the output

    CausalConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
                 std::tuple<int, int, int> stride = {1, 1, 1}, std::tuple<int, int, int> padding = {0, 0, 0},
                 std::tuple<int, int, int> dilation = {1, 1, 1}, bool bias = true);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    std::string  get_desc() override { return "CausalConv3d"; }
    // x [W, H, T, in] (cache_x [W, H, T_c, in] or null) -> [W', H', T', out]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cache_x = nullptr);
};

// A 2-D convolution applied to every frame of a clip.
class Conv2dBut3d : public Conv2d {
public:
    using Conv2d::Conv2d;
    std::string  get_desc() override { return "Conv2dBut3d"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// RMS normalisation over channels at every position, times "gamma".
class RMS_norm : public UnaryBlock {
public:
    int64_t channels;

    explicit RMS_norm(int64_t channels) : channels(channels) {}

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// One cached convolution step of the layer `conv` (a CausalConv3d, or a
// Conv2dBut3d that writes its slot without using it).
ggml_tensor* cached_conv(GGMLRunnerContext* ctx, GGMLBlock* conv, ggml_tensor* x, FeatureCache& cache,
                         int& cache_index);

class ResidualBlock : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    bool    conv_2d;

    ResidualBlock(int64_t in_channels, int64_t out_channels, bool conv_2d = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache, int& cache_index);
};

// Single-head self-attention over the positions of each frame.
class AttentionBlock : public GGMLBlock {
public:
    int64_t channels;

    explicit AttentionBlock(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b);
};

// Spatial (and for the "3d" modes temporal) up- or downsampling by 2; modes
// "upsample2d", "upsample3d", "downsample2d", "downsample3d", "none".
class Resample : public GGMLBlock {
public:
    int64_t     channels;
    std::string mode;

    Resample(int64_t channels, const std::string& mode, bool residual_stages = false, bool conv_2d = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache, int& cache_index,
                         int chunk_number);
};

// Parameter-free shortcut of an upsampling stage: channels repeated, then
// moved into time (factor_t) and space (factor_s).
class DupUp3D : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int     factor_t;
    int     factor_s;
    int     factor;
    int64_t repeats;

    DupUp3D(int64_t in_channels, int64_t out_channels, bool temporal);
    // x [W, H, T, in] -> [W·fs, H·fs, T·ft (less ft - 1 when starts_clip), out]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool starts_clip, int64_t B);
};

// Parameter-free shortcut of a downsampling stage: time and space moved into
// channels, then runs of group_size channels averaged.
class AvgDown3D : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int     factor_t;
    int     factor_s;
    int     factor;
    int64_t group_size;

    AvgDown3D(int64_t in_channels, int64_t out_channels, bool temporal, bool downsample);
    // x [W, H, T, in] -> [W/fs, H/fs, ceil(T/ft), out]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t B);
};

class Down_ResidualBlock : public GGMLBlock {
public:
    int  block_count;
    bool downsample;

    Down_ResidualBlock(int64_t in_channels, int64_t out_channels, int block_count, bool temporal, bool downsample,
                       bool conv_2d = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache, int& cache_index,
                         int chunk_number);
};

class Up_ResidualBlock : public GGMLBlock {
public:
    int  block_count;
    bool upsample;

    Up_ResidualBlock(int64_t in_channels, int64_t out_channels, int block_count, bool temporal, bool upsample,
                     bool conv_2d = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache, int& cache_index,
                         int chunk_number);
};

class Encoder3d : public GGMLBlock {
public:
    Encoder3d(int64_t base_channels, int64_t out_channels, int64_t in_channels,
              const std::vector<int>& stage_multipliers, int res_blocks, const std::vector<bool>& temporal_downsample,
              bool residual_stages = false, bool conv_2d = false);
    // x [W, H, T, in] -> [W/2^s, H/2^s, T', out] for s resampling stages
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache, int& cache_index,
                         int chunk_number);

private:
    bool                     conv_2d_;
    std::vector<std::string> stages_; // stage children in construction order
};

class Decoder3d : public GGMLBlock {
public:
    Decoder3d(int64_t base_channels, int64_t latent_channels, int64_t out_channels,
              const std::vector<int>& stage_multipliers, int res_blocks, const std::vector<bool>& temporal_upsample,
              bool residual_stages = false, bool conv_2d = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache, int& cache_index,
                         int chunk_number);

private:
    bool                     conv_2d_;
    std::vector<std::string> stages_;
};

class WanVAE {
public:
    // x [W, H, T, C] -> [W/p, H/p, T, C·p²]; output channel c·p² + r·p + q holds
    // pixel (w·p + r, h·p + q) of channel c (column offset first). W and H are
    // multiples of p.
    static ggml_tensor* patchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, int64_t b = 1);
    // The exact inverse of patchify.
    static ggml_tensor* unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, int64_t b = 1);
};

} // namespace WAN
