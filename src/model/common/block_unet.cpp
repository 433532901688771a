// The UNet residual block and the resampling blocks.

#include "model/common/block.h"

// ---- ResBlock ----------------------------------------------------------------------------

ResBlock::ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                   int dims, bool swap_emb_axes, bool skip_t_emb)
    : channels(channels),
      emb_channels(emb_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      dims(dims),
      skip_t_emb(skip_t_emb),
      swap_emb_axes(swap_emb_axes) {
    // Half the kernel on each side keeps the extent at stride 1 for odd kernels: a kernel of 3
    // pads by 1, so 64 stays 64. The final addition in forward needs h and the skip path to agree
    // in size.
    const std::pair<int, int> padding = {kernel_size.first / 2, kernel_size.second / 2};
    blocks["in_layers.0"]             = std::make_shared<GroupNorm32>(channels);
    blocks["in_layers.2"]             = conv_nd(dims, channels, out_channels, kernel_size, padding);
    // forward tests the same flag before it looks the layer up; indexing the map with a missing
    // key would insert a null child.
    if (!skip_t_emb) {
        blocks["emb_layers.1"] = std::make_shared<Linear>(emb_channels, out_channels, true);
    }
    blocks["out_layers.0"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["out_layers.3"] = conv_nd(dims, out_channels, out_channels, kernel_size, padding);
    // A 1x1 convolution changes only the channel count. With equal counts no child is made and
    // forward adds x itself.
    if (out_channels != channels) {
        blocks["skip_connection"] = conv_nd(dims, channels, out_channels, {1, 1}, {0, 0});
    }
}

std::shared_ptr<GGMLBlock> ResBlock::conv_nd(int dims, int64_t in_channels, int64_t out_channels,
                                             std::pair<int, int> kernel_size, std::pair<int, int> padding) {
    GGML_ASSERT(dims == 2 || dims == 3);
    if (dims == 2) {
        return std::make_shared<Conv2d>(in_channels, out_channels, kernel_size, std::pair{1, 1}, padding,
                                        std::pair{1, 1}, true);
    }
    // The 3-D form convolves along time only: a kernel_size of {3, 1} becomes (3, 1, 1) with
    // padding (1, 0, 0), and the second number of the pair is not used.
    return std::make_shared<Conv3d>(in_channels, out_channels, std::tuple{kernel_size.first, 1, 1},
                                    std::tuple{1, 1, 1}, std::tuple{padding.first, 0, 0}, std::tuple{1, 1, 1}, true,
                                    false);
}

ggml_tensor* ResBlock::conv_forward(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    // Conv2d and Conv3d are both UnaryBlocks, so one cast serves either form.
    auto conv = std::static_pointer_cast<UnaryBlock>(blocks[name]);
    if (dims == 2) {
        return conv->forward(ctx, x);
    }
    // [S, T, C, N] is the 3-D convolution's [S, 1, T, C·N]; frames are kept.
    ggml_context* g       = ctx->ggml_ctx;
    const int64_t s       = x->ne[0];
    const int64_t t       = x->ne[1];
    const int64_t n       = x->ne[3];
    // A reshape needs contiguous data, hence the copy helper first. For example [4096, 16, 320, 2]
    // becomes [4096, 1, 16, 640]; on the way back, dividing the last dimension by n gives the new
    // channel count.
    ggml_tensor*  h       = ggml_reshape_4d(g, ggml_ext_cont(ctx, x), s, 1, t, x->ne[2] * n);
    h                     = conv->forward(ctx, h);
    return ggml_reshape_4d(g, h, s, t, h->ne[3] / n, n);
}

ggml_tensor* ResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb) {
    GGML_ASSERT(emb != nullptr || skip_t_emb);
    ggml_context* g = ctx->ggml_ctx;

    ggml_tensor* h = std::static_pointer_cast<GroupNorm32>(blocks["in_layers.0"])->forward(ctx, x);
    // This overwrites the normalised tensor. x itself must stay intact, because the skip path
    // reads it again at the end.
    h              = ggml_silu_inplace(g, h);
    h              = conv_forward(ctx, "in_layers.2", h);

    if (!skip_t_emb) {
        // Not in place: every residual block of the network shares the embedding.
        ggml_tensor* e = ggml_silu(g, emb);
        e              = ggml_ext_cont(ctx, std::static_pointer_cast<Linear>(blocks["emb_layers.1"])->forward(ctx, e));
        if (dims == 2) {
            // [out_channels, N] becomes [1, 1, out_channels, N], one offset per channel and
            // sample, which the addition repeats over width and height.
            e = ggml_reshape_4d(g, e, 1, 1, e->ne[0], e->ne[1]);
        } else {
            e = ggml_reshape_4d(g, e, 1, e->ne[0], e->ne[1], e->ne[2]);
            if (swap_emb_axes) {
                // Before the swap the channels sit in dimension 1, but h keeps its frames there
                // and its channels in dimension 2. The reshape above has already put a 1 in the
                // spatial dimension.
                e = ggml_cont(g, ggml_permute(g, e, 0, 2, 1, 3)); // [1, T, C, N]
            }
        }
        // h has to be the first operand, as ggml_add repeats only the second one to fit.
        h = ggml_add(g, h, e);
    }

    h = std::static_pointer_cast<GroupNorm32>(blocks["out_layers.0"])->forward(ctx, h);
    h = ggml_silu_inplace(g, h);
    h = conv_forward(ctx, "out_layers.3", h);

    // The skip path starts from the block's input, before any normalisation or embedding.
    ggml_tensor* skip = out_channels != channels ? conv_forward(ctx, "skip_connection", x) : x;
    return ggml_add(g, h, skip);
}

// ---- DownSampleBlock ---------------------------------------------------------------------

DownSampleBlock::DownSampleBlock(int channels, int out_channels, bool vae_downsample)
    : channels(channels), out_channels(out_channels), vae_downsample(vae_downsample) {
    // Both forms halve an even extent but are stored under different keys, so forward must branch
    // on the same flag. With padding 1 on each side, 64 gives (64 + 2 - 3) / 2 + 1 = 32, rounding
    // the division down.
    if (vae_downsample) {
        blocks["conv"] = std::make_shared<Conv2d>(channels, out_channels, std::pair{3, 3}, std::pair{2, 2},
                                                  std::pair{0, 0}, std::pair{1, 1}, true);
    } else {
        blocks["op"] = std::make_shared<Conv2d>(channels, out_channels, std::pair{3, 3}, std::pair{2, 2},
                                                std::pair{1, 1}, std::pair{1, 1}, true);
    }
}

ggml_tensor* DownSampleBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (!vae_downsample) {
        return std::static_pointer_cast<Conv2d>(blocks["op"])->forward(ctx, x);
    }
    // This convolution has no padding of its own, so one column and one row are added first: 64
    // becomes 65, and (65 - 3) / 2 + 1 = 32.
    x = ggml_ext_pad(ctx, x, 1, 1, 0, 0, ctx->circular_x, ctx->circular_y);
    return std::static_pointer_cast<Conv2d>(blocks["conv"])->forward(ctx, x);
}

// ---- UpSampleBlock -----------------------------------------------------------------------

UpSampleBlock::UpSampleBlock(int channels, int out_channels) : channels(channels), out_channels(out_channels) {
    blocks["conv"] = std::make_shared<Conv2d>(channels, out_channels, std::pair{3, 3}, std::pair{1, 1},
                                              std::pair{1, 1}, std::pair{1, 1}, true);
}

ggml_tensor* UpSampleBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Each pixel becomes a 2x2 square, so 32 grows to 64. The convolution after it has stride 1
    // and padding 1 and keeps that size.
    x = ggml_upscale(ctx->ggml_ctx, x, 2, GGML_SCALE_MODE_NEAREST);
    return std::static_pointer_cast<Conv2d>(blocks["conv"])->forward(ctx, x);
}
