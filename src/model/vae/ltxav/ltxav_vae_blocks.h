// Blocks of the LTX video autoencoder. Clips are [W, H, T, C] graph tensors
// of one video (frame 0 at T index 0). Every convolution has a 3 x 3 x 3
// kernel whose time padding is made of copies of the edge frames: causal
// convolutions repeat frame 0 twice in front, the others repeat frame 0 in
// front and the last frame behind.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"

namespace LTXAVVAE {

// The state one temporal tile of a streaming decode hands down the decoder.
// Every streaming convolution takes the next slot (in call order): it reads
// the slot as its left context (the frames the previous tile saw just before
// the part this tile decodes again) and overwrites it in place with the
// frames the next tile needs. Slots are tensors of `kept`, made by the first
// tile (which pads with its own first frame instead) and kept by their owner
// from tile to tile.
struct TemporalCarry {
    std::vector<ggml_tensor*> slots;
    ggml_context*             kept       = nullptr;
    int                       counter    = 0; // the next convolution's slot
    int                       tile_start = 0; // the tile's first latent frame
};

// The state of a clip decoded step by step in one graph, every layer exactly
// as over the whole clip. Each step, a layer takes the frames its input gave
// and emits the output frames they complete, at most `cap` latent frames'
// worth at its own frame rate (`cap` times `scale`); a convolution holds the
// input frames its later outputs still read (it emits a frame once the frame
// after it is there, or at the clip's end, where the last frame is repeated
// behind), and a residual layer holds the inputs its branch has not reached.
// Steps continue after the last latent frame until the output ends. Layers
// take slots in call order; a layer with nothing to emit gives null.
struct FrameStream {
    struct Slot {
        ggml_tensor* held    = nullptr; // frames waiting, [W, H, n, C]
        bool         started = false;   // the clip's first frame has come (an upsampler: has gone out)
        bool         closed  = false;   // the input's last frame has come (a convolution's back padding added)
    };
    std::vector<Slot> slots;
    size_t  next  = 0;
    int64_t cap   = 1;
    int64_t scale = 1;     // the current layer's frames per latent frame
    bool    ended = false; // the current layer's input ends with what it gets now

    // The index of the next layer's slot (made on the first step).
    size_t take();
};

// "conv": a Conv3d with time padding 0 and height and width padding 1; the
// time padding is added by `forward` from edge frames.
class CausalConv3d : public GGMLBlock {
public:
    int time_kernel_size;

    CausalConv3d(int64_t in_channels, int64_t out_channels, int time_kernel_size = 3,
                 std::tuple<int, int, int> stride = {1, 1, 1}, int time_dilation = 1, bool bias = true,
                 bool f32_accumulation = false);
    // x [W, H, T, in] -> [W, H, T, out] (stride 1)
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal);
    // Streaming: the front padding is the carried slot (the first tile's own
    // first frame), and the frames just before the last `trim` frames of x go
    // to the next tile.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalCarry& carry, bool causal, int trim);
    // One step of a stepped decode: x (or null) the input's next frames; the
    // output frames they complete, or null.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, FrameStream& stream, bool causal);
};

// Every position divided by the root mean square of its channel values (plus
// epsilon under the root); no learned scale.
class PixelNorm3D : public UnaryBlock {
public:
    float eps;

    explicit PixelNorm3D(float eps = 1e-8f) : eps(eps) {}
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "timestep_embedder": the LTX timestep embedder of output width D over 256
// sinusoidal channels.
class PixArtAlphaCombinedTimestepSizeEmbeddings : public GGMLBlock {
public:
    int64_t embedding_dim;

    explicit PixArtAlphaCombinedTimestepSizeEmbeddings(int64_t embedding_dim);
    // t [N] -> [D, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

// norm, SiLU, conv, twice, plus the input; with timestep conditioning the
// norms are modulated by "scale_shift_table" [C, 4] plus the embedding.
class ResnetBlock3D : public GGMLBlock {
public:
    int64_t channels;
    bool    timestep_conditioning;

    ResnetBlock3D(int64_t channels, float eps, bool timestep_conditioning);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [W, H, T, C], temb [4·C] (needed with timestep conditioning) -> [W, H, T, C]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal);
    // Streaming: both convolutions stream with the same trim.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal,
                         TemporalCarry& carry, int trim);
    // One step of a stepped decode (x may be null).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal, FrameStream& stream);

private:
    // The convolutions go through carry or stream when given.
    ggml_tensor* run(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal, TemporalCarry* carry,
                     int trim, FrameStream* stream);
};

// "res_blocks.0" ... of one width, and with timestep conditioning the
// "time_embedder" (width 4·C) that feeds all of them.
class UNetMidBlock3D : public GGMLBlock {
public:
    int64_t channels;
    int     num_layers;
    bool    timestep_conditioning;

    UNetMidBlock3D(int64_t channels, int num_layers, bool timestep_conditioning);
    // x [W, H, T, C], timestep [1] (needed with timestep conditioning)
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal,
                         TemporalCarry& carry, int trim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal,
                         FrameStream& stream);

private:
    ggml_tensor* run(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal,
                     TemporalCarry* carry, int trim, FrameStream* stream);
};

// Encoder resampling stage: a convolution to out/f channels moved into
// channels by space-to-depth, plus the input averaged down to out channels
// ("skip_downsample"). f = time·space·space. Throws when the widths do not
// divide as the two rearrangements need.
class SpaceToDepthDownsample : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int     time_factor;
    int     space_factor;

    SpaceToDepthDownsample(int64_t in_channels, int64_t out_channels, int time_factor, int space_factor,
                           bool f32_accumulation);
    // x [W, H, T, in] -> [W/fs, H/fs, T', out]; with time factor 2, T' = T/2 + 1 (1 -> 1, 9 -> 5)
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal);
};

// Decoder resampling stage: a convolution to in·f/r channels moved into
// time and space; with time factor 2 the first output frame is dropped.
class DepthToSpaceUpsample : public GGMLBlock {
public:
    int64_t in_channels;
    int     time_factor;
    int     space_factor;
    int     reduction;

    DepthToSpaceUpsample(int64_t in_channels, int time_factor, int space_factor, int reduction);
    // x [W, H, T, in] -> [W·fs, H·fs, T·ft (less 1 when ft > 1), in/r]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal);
    // Streaming: the first frame is dropped only in the tile that starts the
    // clip; later tiles continue the sequence -> [W·fs, H·fs, T·ft (less 1 there), in/r]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, TemporalCarry& carry, int trim);
    // One step of a stepped decode (x may be null); the first frame is dropped
    // from the first output; multiplies the stream's scale by the time factor.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, FrameStream& stream);
};

// "std-of-means" and "mean-of-means", 128 values each: latents normalised
// channel by channel and back.
class PerChannelStatistics : public GGMLBlock {
public:
    static constexpr int64_t kChannels = 128;

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* normalize(GGMLRunnerContext* ctx, ggml_tensor* x);    // (x - mean) / std
    ggml_tensor* un_normalize(GGMLRunnerContext* ctx, ggml_tensor* x); // x · std + mean
};

// (table + emb viewed as [C, parts]) split into `parts` vectors, each viewed
// as [1, 1, 1, C]; returns the first two (shift, scale). emb has C·parts values.
std::pair<ggml_tensor*, ggml_tensor*> get_shift_scale(GGMLRunnerContext* ctx, ggml_tensor* table, ggml_tensor* emb,
                                                      int64_t channels, int parts = 2);

// x [W, H, T, c·ft·fs²] -> [W·fs, H·fs, T·ft, c] with
// y[w·fs + iw, h·fs + ih, t·ft + it, o] = x[w, h, t, ((o·ft + it)·fs + ih)·fs + iw];
// when `drop_first_frame` and ft > 1, output frame 0 is removed.
ggml_tensor* depth_to_space_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t channels, int time_factor,
                               int space_factor, bool drop_first_frame);

} // namespace LTXAVVAE
