// Blocks of the learned video-latent upscalers.
#include "model/upscaler/video_upsampling_blocks.h"

#include <memory>

#include "model/common/dit.h"

namespace LTXVUpsampler {

// Kernel 3 with padding 1 keeps all three extents, for example 16 + 2 - 3 + 1 = 16, which the
// residual sum in ResBlock depends on.
std::shared_ptr<Conv3d> make_conv3x3x3(int64_t in_channels, int64_t out_channels) {
    return std::make_shared<Conv3d>(in_channels, out_channels, std::tuple<int, int, int>{3, 3, 3},
                                    std::tuple<int, int, int>{1, 1, 1}, std::tuple<int, int, int>{1, 1, 1});
}

std::shared_ptr<Conv2d> make_conv3x3(int64_t in_channels, int64_t out_channels) {
    return std::make_shared<Conv2d>(in_channels, out_channels, std::pair<int, int>{3, 3}, std::pair<int, int>{1, 1},
                                    std::pair<int, int>{1, 1});
}

// Swapping two axes undoes itself, so the same call serves both directions. The copy makes the
// result contiguous for the steps that follow.
ggml_tensor* swap_frames_and_channels(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, x, 0, 1, 3, 2));
}

// ---- VideoGroupNorm ----------------------------------------------------------------------

ggml_tensor* VideoGroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Channels must be the last dimension here; a tensor in the 2-D stages' [W, H, C, N] layout
    // generally stops at this check.
    GGML_ASSERT(x->ne[3] == num_channels);
    const int64_t W = x->ne[0];
    const int64_t H = x->ne[1];
    const int64_t T = x->ne[2];
    const int64_t C = x->ne[3];
    // The library's group norm takes a group over extents 0, 1 and its slice
    // of extent 2, so frames folded into extent 1 share the statistics.
    ggml_tensor* h = ggml_reshape_4d(ctx->ggml_ctx, ggml_ext_cont(ctx, x), W, H * T, C, 1); // [W, H·T, C, 1]
    // Calls the base version on the folded clip. For [8, 8, 4, 64] and 32 groups it sees [8, 32,
    // 64, 1], so each group normalises 2 channels * 256 = 512 values. H and T are neighbours in
    // memory, so folding and unfolding need no permute.
    h              = GroupNorm::forward(ctx, h);
    return ggml_reshape_4d(ctx->ggml_ctx, h, W, H, T, C); // [W, H, T, C]
}

// ---- ResBlock ----------------------------------------------------------------------------

ResBlock::ResBlock(int64_t channels, int dims) {
    // Only the 3-D form exists; any other value of dims aborts.
    GGML_ASSERT(dims == 3);
    blocks["conv1"] = make_conv3x3x3(channels, channels);
    blocks["norm1"] = std::make_shared<VideoGroupNorm>(32, channels, 1e-5f);
    blocks["conv2"] = make_conv3x3x3(channels, channels);
    blocks["norm2"] = std::make_shared<VideoGroupNorm>(32, channels, 1e-5f);
}

ggml_tensor* ResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The casts to VideoGroupNorm matter: its forward takes statistics over the whole clip and
    // expects the [W, H, T, C] layout.
    auto conv1 = std::dynamic_pointer_cast<Conv3d>(blocks["conv1"]);
    auto norm1 = std::dynamic_pointer_cast<VideoGroupNorm>(blocks["norm1"]);
    auto conv2 = std::dynamic_pointer_cast<Conv3d>(blocks["conv2"]);
    auto norm2 = std::dynamic_pointer_cast<VideoGroupNorm>(blocks["norm2"]);
    // Working in place is possible because nothing else reads norm1's output. x must stay intact,
    // as it is added below.
    ggml_tensor* a = ggml_silu_inplace(ctx->ggml_ctx, norm1->forward(ctx, conv1->forward(ctx, x)));
    ggml_tensor* b = norm2->forward(ctx, conv2->forward(ctx, a));
    // The input joins before the last activation, so the residual passes through silu too.
    return ggml_silu(ctx->ggml_ctx, ggml_add(ctx->ggml_ctx, b, x));
}

// ---- PixelShuffleND ----------------------------------------------------------------------

ggml_tensor* PixelShuffleND::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int r = upscale_factor;
    GGML_ASSERT(upscale_factor > 0);
    // A remainder would leave channels that fill no complete r×r cell.
    GGML_ASSERT(x->ne[2] % (upscale_factor * upscale_factor) == 0);
    const int64_t W = x->ne[0];
    const int64_t H = x->ne[1];
    const int64_t N = x->ne[3];
    // Channels go first so that each pixel becomes one token of C·r² values, with tokens running
    // along W first. unpatchify then spreads each token over an r×r cell; note that it is given
    // height before width.
    ggml_tensor*  h = ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, x, 2, 0, 1, 3)); // [C·r², W, H, N]
    h               = ggml_reshape_3d(ctx->ggml_ctx, h, h->ne[0], W * H, N);          // [C·r², W·H, N]
    return DiT::unpatchify(ctx, h, H, W, r, r, true);                                  // [r·W, r·H, C, N]
}

// ---- TemporalPixelShuffleND --------------------------------------------------------------

ggml_tensor* TemporalPixelShuffleND::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int r = upscale_factor;
    GGML_ASSERT(upscale_factor > 0);
    GGML_ASSERT(x->ne[3] % upscale_factor == 0);
    const int64_t W = x->ne[0];
    const int64_t H = x->ne[1];
    const int64_t T = x->ne[2];
    const int64_t C = x->ne[3] / r;
    // W and H are merged to free an axis, and the channel index c·r + s splits into s (fast) and
    // c.
    ggml_tensor*  h = ggml_reshape_4d(ctx->ggml_ctx, ggml_ext_cont(ctx, x), W * H, T, r, C); // [W·H, T, r, C]
    // Putting r before T makes s run faster than t, so the final reshape yields frame t·r + s.
    // With r = 2, channel 5 of frame 2 (c = 2, s = 1) becomes channel 2 of frame 5. Reshaping
    // without this step would mix up the frame order.
    h               = ggml_ext_cont(ctx, ggml_permute(ctx->ggml_ctx, h, 0, 2, 1, 3));         // [W·H, r, T, C]
    return ggml_reshape_4d(ctx->ggml_ctx, h, W, H, T * r, C);                                 // [W, H, T·r, C]
}

// ---- BlurDownsample ----------------------------------------------------------------------

BlurDownsample::BlurDownsample(int64_t channels, int stride) : channels(channels), stride(stride) {
    GGML_ASSERT(stride >= 1);
    // The row sums to 16, so the 25 products sum to 256: the centre weighs 36/256 and a corner
    // 1/256. The same kernel is repeated for each channel, matching the [5, 5, 1, ch] tensor made
    // in forward.
    static const float b[5] = {1.0f, 4.0f, 6.0f, 4.0f, 1.0f};
    kernel_data.reserve(static_cast<size_t>(channels) * 25);
    for (int64_t c = 0; c < channels; ++c) {
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 5; ++x) {
                kernel_data.push_back(b[y] * b[x] / 256.0f);
            }
        }
    }
}

// Registers no parameter, so the kernel is not among the weights to load. Only the name is kept,
// and the prefix tells several blurs in one graph apart.
void BlurDownsample::init_params(ggml_context*, const TensorStorageMap&, std::string prefix) {
    if (stride != 1) {
        kernel_name = prefix + "kernel";
    }
}

ggml_tensor* BlurDownsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Hands back the same tensor with no new node, so a resampler with den = 1 is a convolution
    // and a shuffle only.
    if (stride == 1) {
        return x;
    }
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(!kernel_data.empty());
    GGML_ASSERT(x->ne[2] == channels);
    ggml_tensor* kernel = ggml_new_tensor_4d(ctx->ggml_ctx, GGML_TYPE_F32, 5, 5, 1, channels); // [5, 5, 1, ch]
    ggml_set_name(kernel, kernel_name.empty() ? "blur_down.kernel" : kernel_name.c_str());
    if (ctx->set_backend_tensor_data) {
        // Passes a pointer into the member vector, so this block must stay alive and kernel_data
        // unchanged while the graph uses it.
        ctx->set_backend_tensor_data(kernel, kernel_data.data());
    }
    // Both paths use the same stride, padding 2 and dilation 1, so the output size does not depend
    // on the choice: width 9 with stride 2 gives (9 + 4 - 5) / 2 + 1 = 5.
    if (ctx->conv2d_direct_enabled) {
        return ggml_conv_2d_dw_direct(ctx->ggml_ctx, kernel, x, stride, stride, 2, 2, 1, 1);
    }
    // The unfolding path multiplies half-precision columns, which the back-ends
    // take with a half-precision kernel only; the binomial weights are exact in it.
    ggml_tensor* kernel_f16 = ggml_cast(ctx->ggml_ctx, kernel, GGML_TYPE_F16);
    return ggml_conv_2d_dw(ctx->ggml_ctx, kernel_f16, x, stride, stride, 2, 2, 1, 1);
}

// ---- SpatialRationalResampler ------------------------------------------------------------

SpatialRationalResampler::SpatialRationalResampler(int64_t channels, int num, int den)
    : channels(channels), num(num), den(den) {
    // For num = 3 and den = 2 the convolution makes 9 · channels, the shuffle enlarges by 3 and
    // the blur keeps every second pixel, a factor of 1.5. Only "conv" has weights to load.
    GGML_ASSERT(num >= 1);
    GGML_ASSERT(den >= 1);
    blocks["conv"]          = make_conv3x3(channels, channels * num * num);
    blocks["pixel_shuffle"] = std::make_shared<PixelShuffleND>(num);
    blocks["blur_down"]     = std::make_shared<BlurDownsample>(channels, den);
}

ggml_tensor* SpatialRationalResampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto conv    = std::dynamic_pointer_cast<Conv2d>(blocks["conv"]);
    auto shuffle = std::dynamic_pointer_cast<PixelShuffleND>(blocks["pixel_shuffle"]);
    auto blur    = std::dynamic_pointer_cast<BlurDownsample>(blocks["blur_down"]);
    // With frames as the batch, each frame is resampled by itself and T stays as it was.
    ggml_tensor* h = swap_frames_and_channels(ctx, x);                             // [W, H, ch, T]
    h              = shuffle->forward(ctx, conv->forward(ctx, h));   // [num·W, num·H, ch, T]
    // Fractions round up: with 3/2, width 32 gives 96 and then 48, while width 33 gives 99 and
    // then 50.
    h              = blur->forward(ctx, h); // [(num·W − 1) / den + 1, (num·H − 1) / den + 1, ch, T]
    return swap_frames_and_channels(ctx, h);              // [W', H', T, ch]
}

} // namespace LTXVUpsampler
