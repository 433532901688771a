// Blocks of the Hunyuan causal 3-D video autoencoder. Clips are [W, H, T, C]
// graph tensors of one sample. Every convolution with a temporal extent is
// causal and pads time in front with copies of the first frame. Resampling
// moves time and space into channels (or back) with a parameter-free
// shortcut: channel-group means going down, channel repetition going up.
// The first frame of a sequence is resampled in space only, every later
// frame also in time. The decoder runs its upsampling path one latent frame
// at a time; a `TemporalConvCarry` hands the last two input frames of every
// causal convolution from one latent frame to the next, so the result equals
// a causal decode of the whole sequence. The carried tails are graph tensors
// (one graph for the whole sequence) or tensors kept outside the graphs
// (`KeptConvTails`: one graph per latent frame).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "model/common/ggml_block.h"

namespace HunyuanVideo {

// Widths and layout of the autoencoder. The defaults are the released
// model's; tests build narrower ones through the network override.
struct HunyuanVideoVAEConfig {
    int64_t              image_channels  = 3;
    int64_t              latent_channels = 32;
    std::vector<int64_t> level_channels{128, 256, 512, 1024, 1024}; // encoder order; the decoder reverses them
    int                  resnets_per_level = 2;                      // encoder; the decoder has one more
    int                  spatial_factor    = 16;
    int                  temporal_factor   = 4;
};

// The tails of the causal convolutions in tensors that outlive the graph,
// one per convolution in call order, each overwritten in place once its
// convolution has read it: a decode in one graph per latent frame holds one
// set of them. Missing slots are made in `ctx` with `type` (their owner
// gives them memory before the graph runs); half precision halves them at a
// rounding of the carried frames only.
struct KeptConvTails {
    ggml_context*             ctx  = nullptr;
    ggml_type                 type = GGML_TYPE_F32;
    std::vector<ggml_tensor*> slots;
    size_t                    next    = 0;     // the slot the next convolution takes
    bool                      carried = false; // the slots hold the previous latent frame's tails
    bool                      keep    = false; // this pass's tails are kept for the next
};

// The tails that the causal convolutions of one latent frame leave for the
// next: `input` holds the previous frame's list (none for the first frame),
// handed out in call order from `input_index`; `output` receives this frame's
// tails (none for the last frame). With `kept` set, the tails are that
// record's tensors instead of the two lists.
struct TemporalConvCarry {
    std::vector<ggml_tensor*>* input       = nullptr;
    std::vector<ggml_tensor*>* output      = nullptr;
    size_t                     input_index = 0;
    KeptConvTails*             kept        = nullptr;

    // A previous latent frame's tails are read: the sequence continues.
    bool continuing() const { return input != nullptr || (kept != nullptr && kept->carried); }
};

// x [W, H, T, C] -> [W/s, H/s, T/t, C·t·s·s]; output channel
// ((t_r·s + h_r)·s + w_r)·C + c holds input (x·s + w_r, y·s + h_r, f·t + t_r, c).
ggml_tensor* pixel_unshuffle_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int factor_t, int factor_s);
// [W, H, T, C] -> [W, H, T, C/g]: output channel j is the mean of channels j·g … j·g + g − 1.
ggml_tensor* mean_channel_groups(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t group_size);
// [W, H, T, C] -> [width, height, frames, C·repeats]: output channel c·repeats + r is input channel c.
ggml_tensor* repeat_interleave_channels(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t repeats, int64_t width,
                                        int64_t height, int64_t frames);

// Causal 3-D convolution: kt − 1 frames in front (the carried tail, or copies
// of the first frame), width and height replicate-padded by kw/2 and kh/2,
// all in one padded copy of the input. Output frames equal input frames.
class CausalConv3d : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int     kt, kh, kw;

    CausalConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
                 std::tuple<int, int, int> stride = {1, 1, 1}, std::tuple<int, int, int> padding = {0, 0, 0},
                 std::tuple<int, int, int> dilation = {1, 1, 1}, bool bias = true);
    std::string  get_desc() override { return "CausalConv3d"; }
    // x [W, H, T, in] -> [W, H, T, out]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry = nullptr);
};

class ResnetBlock : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;

    ResnetBlock(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override { return forward(ctx, x, nullptr); }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry);
};

// Encoder resampler: [W, H, T, in] -> [W/2, H/2, T or 1 + (T − 1)/2, out].
class Downsample : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int     factor_t;
    int     factor_s;
    int     factor;
    int64_t group_size;

    Downsample(int64_t in_channels, int64_t out_channels, bool temporal);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Decoder resampler: [W, H, T, in] -> [2W, 2H, T', out] with T' = 2T (or T
// when spatial only), 1 + 2(T − 1) when a temporal level starts a sequence.
class Upsample : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int     factor_t;
    int     factor_s;
    int     factor;
    int64_t repeats;

    Upsample(int64_t in_channels, int64_t out_channels, bool temporal);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry = nullptr);
    // The inverse of pixel_unshuffle_3d (one sample).
    static ggml_tensor* _pixel_shuffle_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int factor_t, int factor_s,
                                          int64_t B = 1);
};

class DownBlock : public UnaryBlock {
public:
    int num_resnets;

    DownBlock(int64_t in_channels, int64_t out_channels, int num_resnets, int64_t downsample_channels, bool temporal);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class UpBlock : public UnaryBlock {
public:
    int num_resnets;

    UpBlock(int64_t in_channels, int64_t out_channels, int num_resnets, int64_t upsample_channels, bool temporal);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override { return forward(ctx, x, nullptr); }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry);
};

// Single-head self-attention over all positions of all frames; without the
// flash or sage switches the queries go in runs of `channels`, so that the
// scores held at a time are no larger than one activation.
class AttnBlock : public UnaryBlock {
public:
    int64_t channels;

    explicit AttnBlock(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class MidBlock : public UnaryBlock {
public:
    int  num_layers;
    bool with_attention;

    explicit MidBlock(int64_t channels, int num_layers = 1, bool with_attention = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Encoder : public GGMLBlock {
public:
    explicit Encoder(const HunyuanVideoVAEConfig& config);
    // Pixels [W, H, 1 + 4k, 3] -> latents [W/16, H/16, 1 + k, latent]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

private:
    int64_t latent_channels_;
    int     levels_;
};

class Decoder : public GGMLBlock {
public:
    int64_t repeats;

    explicit Decoder(const HunyuanVideoVAEConfig& config);
    // Latents [w, h, T, latent] -> pixels [16w, 16h, 1 + 4(T − 1), 3], in one
    // graph with the tails carried as graph tensors.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z);
    // The part that sees the whole sequence: latents [w, h, T, latent] ->
    // features [w, h, T, C0] (the input convolution and the middle block).
    ggml_tensor* forward_head(GGMLRunnerContext* ctx, ggml_tensor* z);
    // One latent frame of those features [w, h, 1, C0] -> pixels [16w, 16h,
    // 1 or 4, 3] (1 for the first frame of a sequence). With kept tails the
    // levels after the temporal ones run frame by frame.
    ggml_tensor* forward_frame(GGMLRunnerContext* ctx, ggml_tensor* y, TemporalConvCarry* carry);

private:
    int64_t latent_channels_;
    int     levels_;
    int     temporal_levels_;
};

} // namespace HunyuanVideo
