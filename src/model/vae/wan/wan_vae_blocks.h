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
#include "registry/vx_version.h"

namespace WAN {

// Slots of a feature cache; null while empty. With `kept` set, the slots of
// causal convolutions are tensors of that context, which outlive the graph:
// two frames each, zeros until first written (the same as no frames carried);
// a layer joins its slot's frames in front of its input and then overwrites
// the slot in place with the last two frames of that join, so a decode in
// several graphs holds one copy of the carried frames. The owner of the
// context gives new slots their memory (zeroed) before the graph runs. Kept
// slots are of `type` (F32 or F16: the carried frames rounded to half
// precision, widened where a layer joins them).
struct FeatureCache : std::vector<ggml_tensor*> {
    using std::vector<ggml_tensor*>::vector;
    ggml_context* kept = nullptr;
    ggml_type     type = GGML_TYPE_F32;
};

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
    // x already holds its 2·pt frames in front ([W, H, 2pt + T, in]).
    ggml_tensor* forward_joined(GGMLRunnerContext* ctx, ggml_tensor* x);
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
    // The two parts of the upsampling modes, forward = space(time(x)): the
    // temporal one (upsample3d after the first chunk: [W, H, T, C] ->
    // [W, H, 2T, C]; x itself otherwise) takes the cache slot, the spatial
    // one ([W, H, T, C] -> [2W, 2H, T, C'], frame by frame) none.
    ggml_tensor* upsample_time(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache,
                               int& cache_index, int chunk_number);
    ggml_tensor* upsample_space(GGMLRunnerContext* ctx, ggml_tensor* x);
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
    // forward in two parts: the residual blocks and the resampler's temporal
    // part over the clip x (every cache slot the stage takes), giving t...
    ggml_tensor* forward_time(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache,
                              int& cache_index, int chunk_number);
    // ...then output frame f from t and the stage's input x, after the first
    // chunk (an upsampling stage): [2W, 2H, 1, out].
    ggml_tensor* forward_frame(GGMLRunnerContext* ctx, ggml_tensor* t, ggml_tensor* x, int64_t f);

private:
    Resample& resampler();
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
    // With kept slots, after the first chunk, the spatial part of the last
    // temporal upsample, the stages after it and the head take the chunk's
    // frames one at a time (each frame's output in the graph before the next
    // starts): they do not change the frame count, and the carried frames
    // continue each causal convolution from one frame to the next, so a
    // graph holds one frame's activations at the two top resolutions
    // instead of four.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache, int& cache_index,
                         int chunk_number);

private:
    bool                     conv_2d_;
    std::vector<std::string> stages_;
    size_t                   frame_stages_ = 0; // stages_[frame_stages_...] keep the frame count
};

// Widths and layout of the autoencoder. `for_version` gives the real
// configuration; tests may build a narrower one.
struct WanVAEConfig {
    int64_t           io_channels     = 3; // pixel-side channels after patchify
    int               patch_size      = 1;
    int64_t           encoder_dim     = 96;
    int64_t           decoder_dim     = 96;
    int64_t           latent_channels = 16;
    std::vector<int>  stage_multipliers{1, 2, 4, 4};
    int               res_blocks = 2; // per encoder stage; the decoder has one more
    std::vector<bool> temporal_downsample{false, true, true};
    std::vector<bool> temporal_upsample{true, true, false};
    bool              residual_stages     = false;
    int               decoder_cache_slots = 33;
    int               encoder_cache_slots = 28;
    float             conv_scale          = 1.0f; // input pre-scale of every convolution

    static WanVAEConfig for_version(VXVersion version, bool conv_2d);
};

// The autoencoder: encoder, decoder and the two kernel-1 latent
// convolutions, encoding and decoding clips chunk by chunk in one graph.
class WanVAE : public GGMLBlock {
public:
    bool              decode_only;
    bool              conv_2d;
    bool              residual_stages;
    int64_t           io_channels;
    int               patch_size;
    int64_t           encoder_dim;
    int64_t           decoder_dim;
    int64_t           latent_channels;
    std::vector<int>  stage_multipliers;
    int               res_blocks;
    std::vector<bool> temporal_upsample;
    std::vector<bool> temporal_downsample;
    int               decoder_cache_slots;
    int               encoder_cache_slots;
    int               decoder_cache_index = 0;
    int               encoder_cache_index = 0;
    FeatureCache      decoder_cache;
    FeatureCache      encoder_cache;

    WanVAE(bool decode_only, VXVersion version, bool conv_2d);
    WanVAE(bool decode_only, const WanVAEConfig& config, bool conv_2d);

    // Pixels [W, H, T, io/p²] -> latent means [W/s, H/s, 1 + (T-1)/4, z]; the
    // frames after the last full chunk of four are not encoded.
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b);
    // Latents [w, h, L, z] -> pixels [w·s, h·s, 1 + 4(L-1), io/p²].
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t b);
    // One temporal tile of latents whose first frame is global frame
    // `tile_start`, decoded in chunks of up to `decode_frames` frames with the
    // decoder cache carried in and out (not cleared).
    ggml_tensor* decode_tiled_chunk(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t tile_start, int64_t b,
                                    int64_t decode_frames);
    void         clear_cache();

    // x [W, H, T, C] -> [W/p, H/p, T, C·p²]; output channel c·p² + r·p + q holds
    // pixel (w·p + r, h·p + q) of channel c (column offset first). W and H are
    // multiples of p.
    static ggml_tensor* patchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, int64_t b = 1);
    // The exact inverse of patchify.
    static ggml_tensor* unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, int64_t b = 1);
};

} // namespace WAN
