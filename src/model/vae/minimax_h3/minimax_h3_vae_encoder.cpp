/*
 * Builds the graph of a convolutional encoder that shrinks a video 16 times in width and height
 * and about 4 times in time, ending in 48 channels. Data passes an input convolution, six stages
 * of two residual blocks with an optional downsampling, then a norm, SiLU and an output
 * convolution. Every convolution goes through CausalConv3d, which pads by itself so that no output
 * frame depends on later input frames; the norm works frame by frame for the same effect. The
 * constructors register sub-blocks under string names, and the forward methods must look them up
 * under the same names.
 */
#include "model/vae/minimax_h3/minimax_h3_vae_encoder.h"

#include <string>

#include "core/graph/ggml_extend.h"

namespace MiniMaxH3VAE {

namespace {

// x [W, H, ...] with one column (dim 0) or row (dim 1) reflected on each side.
ggml_tensor* reflect_ring(GGMLRunnerContext* ctx, ggml_tensor* v, int dim) {
    // The edge itself is not repeated, so a b c d becomes b a b c d c. This needs a neighbour
    // beside the edge, hence at least two entries.
    GGML_ASSERT(v->ne[dim] > 1 && "value->ne[dim] > 1");
    const int64_t n     = v->ne[dim];
    ggml_tensor*  left  = ggml_ext_slice(ctx, v, dim, 1, 2, true);
    ggml_tensor*  right = ggml_ext_slice(ctx, v, dim, n - 2, n - 1, true);
    return ggml_concat(ctx->ggml_ctx, ggml_concat(ctx->ggml_ctx, left, v, dim), right, dim);
}

} // namespace

// The base convolution gets zero padding because forward adds all padding itself. A ring count is
// the number of reflected columns or rows added on each side; time_pad is half the number of
// frames added in front.
CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel,
                           std::tuple<int, int, int> stride, int32_t time_pad, int32_t rings_h, int32_t rings_w)
    : Conv3d(in_channels, out_channels, kernel, stride, {0, 0, 0}, {1, 1, 1}, true),
      time_pad(time_pad),
      rings_h(rings_h),
      rings_w(rings_w) {}

ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    if (rings_h > 0 || rings_w > 0) {
        const int64_t T = x->ne[2], C = x->ne[3];
        // Only width and height are padded, so time and channels are folded into one axis; the
        // reshape needs contiguous data, hence the copy.
        ggml_tensor*  v = ggml_reshape_3d(g, ggml_cont(g, x), x->ne[0], x->ne[1], T * C); // [W, H, T*C]
        // Each further ring reflects the already padded tensor: two rings turn a b c d into a b a
        // b c d c d. The layers built here use at most one.
        for (int32_t i = 0; i < rings_w; ++i) {
            v = reflect_ring(ctx, v, 0);
        }
        for (int32_t i = 0; i < rings_h; ++i) {
            v = reflect_ring(ctx, v, 1);
        }
        x = ggml_reshape_4d(g, v, v->ne[0], v->ne[1], T, C); // [W', H', T, C]
    }
    if (time_pad >= 1) {
        // All the zero frames go before the first frame and none after the last. With a kernel of
        // 3 and time_pad 1, output frame t sees input frames t - 2 to t, and T is kept at stride
        // 1.
        x = ggml_ext_pad_ext(ctx, x, 0, 0, 0, 0, 2 * time_pad, 0, 0, 0);
    }
    return Conv3d::forward(ctx, x);
}

ggml_tensor* TemporalGroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g   = ctx->ggml_ctx;
    ggml_tensor*  out = nullptr;
    // Statistics are taken per frame, so one frame's content cannot alter the scaling of another,
    // which a norm over the whole clip would cause.
    for (int64_t f = 0; f < x->ne[2]; ++f) {
        ggml_tensor* frame = ggml_cont(g, ggml_view_4d(g, x, x->ne[0], x->ne[1], 1, x->ne[3], x->nb[1], x->nb[2],
                                                       x->nb[3], f * x->nb[2])); // [W, H, 1, C]
        GGML_ASSERT(frame->ne[3] % num_channels == 0 && "frame->ne[3] % num_channels == 0");
        // Moves the channels from axis 3 to axis 2, where GroupNorm expects them; the next reshape
        // restores the layout so that frames can be joined along axis 2.
        ggml_tensor* y = ggml_reshape_4d(g, frame, x->ne[0], x->ne[1], num_channels, x->ne[3] / num_channels);
        y              = ggml_reshape_4d(g, GroupNorm::forward(ctx, y), x->ne[0], x->ne[1], 1, x->ne[3]);
        out            = out == nullptr ? y : ggml_concat(g, out, y, 2);
    }
    return out;
}

ResnetBlock3D::ResnetBlock3D(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<TemporalGroupNorm>(32, in_channels, 1e-6f);
    blocks["conv1"] = std::make_shared<CausalConv3d>(in_channels, out_channels, std::make_tuple(3, 3, 3),
                                                     std::make_tuple(1, 1, 1), 1, 1, 1);
    blocks["norm2"] = std::make_shared<TemporalGroupNorm>(32, out_channels, 1e-6f);
    blocks["conv2"] = std::make_shared<CausalConv3d>(out_channels, out_channels, std::make_tuple(3, 3, 3),
                                                     std::make_tuple(1, 1, 1), 1, 1, 1);
    // The residual sum needs equal channel counts, so a 1 x 1 x 1 convolution adapts the input
    // when they differ. Forward tests the same condition, and the two must stay in step.
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] = std::make_shared<CausalConv3d>(in_channels, out_channels, std::make_tuple(1, 1, 1),
                                                                std::make_tuple(1, 1, 1), 0, 0, 0);
    }
}

ggml_tensor* ResnetBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g     = ctx->ggml_ctx;
    auto          norm1 = std::dynamic_pointer_cast<TemporalGroupNorm>(blocks["norm1"]);
    auto          norm2 = std::dynamic_pointer_cast<TemporalGroupNorm>(blocks["norm2"]);
    auto          conv1 = std::dynamic_pointer_cast<CausalConv3d>(blocks["conv1"]);
    auto          conv2 = std::dynamic_pointer_cast<CausalConv3d>(blocks["conv2"]);
    // Both convolutions keep width, height and frame count, which is what lets h be added to x at
    // the end.
    ggml_tensor*  h     = conv1->forward(ctx, ggml_silu(g, norm1->forward(ctx, x)));
    h                   = conv2->forward(ctx, ggml_silu(g, norm2->forward(ctx, h)));
    if (in_channels != out_channels) {
        x = std::dynamic_pointer_cast<CausalConv3d>(blocks["nin_shortcut"])->forward(ctx, x);
    }
    return ggml_add(g, h, x);
}

Downsample3D::Downsample3D(int64_t in_channels, int64_t out_channels, int time_factor, int space_factor)
    : space_factor(space_factor) {
    // No rings here: forward pads one side only. In time, T frames become (T - 1) / 2 + 1 at
    // factor 2, so 17 frames give 9 and a second such stage gives 5.
    blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, out_channels, std::make_tuple(3, 3, 3),
                                                    std::make_tuple(time_factor, space_factor, space_factor), 1, 0, 0);
}

ggml_tensor* Downsample3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    if (space_factor == 2) {
        GGML_ASSERT(x->ne[0] > 1 && x->ne[1] > 1 && "x->ne[0] > 1 && x->ne[1] > 1");
        const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
        ggml_tensor*  v = ggml_reshape_3d(g, ggml_cont(g, x), W, H, T * C);
        // One reflected column on the right and one row at the bottom suit a kernel of 3 at stride
        // 2: 16 columns become 17 and give (17 - 3) / 2 + 1 = 8. An odd size rounds down.
        v               = ggml_concat(g, v, ggml_ext_slice(ctx, v, 0, W - 2, W - 1, true), 0);
        // The row is taken from the already widened tensor, so it has W + 1 entries and fills the
        // corner too.
        v               = ggml_concat(g, v, ggml_ext_slice(ctx, v, 1, H - 2, H - 1, true), 1);
        x               = ggml_reshape_4d(g, v, W + 1, H + 1, T, C);
    }
    return std::dynamic_pointer_cast<CausalConv3d>(blocks["conv"])->forward(ctx, x);
}

namespace {
// Per stage: width relative to the base, then the downsampling factors. The space factors multiply
// to 16 and the time factors to 4. A base of 128 gives 128, 256, 256, 512, 512 and 1024 channels.
constexpr int kMultiplier[Encoder::kStages] = {1, 2, 2, 4, 4, 8};
constexpr int kTimeFactor[Encoder::kStages] = {1, 2, 2, 1, 1, 1};
constexpr int kSpaceFactor[Encoder::kStages] = {2, 2, 2, 2, 1, 1};
} // namespace

Encoder::Encoder(int64_t base) {
    blocks["conv_in"] =
        std::make_shared<CausalConv3d>(3, base, std::make_tuple(3, 3, 3), std::make_tuple(1, 1, 1), 1, 1, 1);
    int64_t channels = base;
    for (int i = 0; i < kStages; ++i) {
        const int64_t     out   = base * kMultiplier[i];
        const std::string stage = "down." + std::to_string(i);
        blocks[stage + ".block.0"] = std::make_shared<ResnetBlock3D>(channels, out);
        blocks[stage + ".block.1"] = std::make_shared<ResnetBlock3D>(out, out);
        // The last two stages have both factors at 1 and get no downsampling entry.
        if (kTimeFactor[i] * kSpaceFactor[i] > 1) {
            blocks[stage + ".downsample"] = std::make_shared<Downsample3D>(out, out, kTimeFactor[i], kSpaceFactor[i]);
        }
        channels = out;
    }
    blocks["norm_out"] = std::make_shared<TemporalGroupNorm>(32, channels, 1e-6f);
    blocks["conv_out"] =
        std::make_shared<CausalConv3d>(channels, 48, std::make_tuple(3, 3, 3), std::make_tuple(1, 1, 1), 1, 1, 1);
}

// Width and height must each be at least 32: after four halvings the later stages still reflect
// their edges, which needs two entries, and 31 would shrink to 15, 7, 3 and 1.
ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = std::dynamic_pointer_cast<CausalConv3d>(blocks["conv_in"])->forward(ctx, x);
    for (int i = 0; i < kStages; ++i) {
        const std::string stage = "down." + std::to_string(i);
        x = std::dynamic_pointer_cast<ResnetBlock3D>(blocks[stage + ".block.0"])->forward(ctx, x);
        x = std::dynamic_pointer_cast<ResnetBlock3D>(blocks[stage + ".block.1"])->forward(ctx, x);
        // count tests for the entry without creating it; operator[] would insert a null block
        // under that name.
        if (blocks.count(stage + ".downsample") != 0) {
            x = std::dynamic_pointer_cast<Downsample3D>(blocks[stage + ".downsample"])->forward(ctx, x);
        }
    }
    x = std::dynamic_pointer_cast<TemporalGroupNorm>(blocks["norm_out"])->forward(ctx, x);
    x = ggml_silu(ctx->ggml_ctx, x);
    return std::dynamic_pointer_cast<CausalConv3d>(blocks["conv_out"])->forward(ctx, x); // [W/16, H/16, T', 48]
}

} // namespace MiniMaxH3VAE
