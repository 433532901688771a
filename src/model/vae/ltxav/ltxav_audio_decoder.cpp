// The LTX audio spectrogram decoder and its blocks.

#include "model/vae/ltxav/ltxav_audio_decoder.h"

#include <algorithm>
#include <memory>
#include <string>

namespace LTXAV {

namespace {

std::shared_ptr<HeightCausalConv2D> causal3x3(int64_t in_channels, int64_t out_channels) {
    return std::make_shared<HeightCausalConv2D>(in_channels, out_channels, std::make_pair(3, 3));
}

} // namespace

HeightCausalConv2D::HeightCausalConv2D(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                                       std::pair<int, int> stride, bool bias)
    : kernel_size(kernel_size) {
    blocks["conv"] = std::make_shared<Conv2d>(in_channels, out_channels, kernel_size, stride, std::make_pair(0, 0),
                                              std::make_pair(1, 1), bias);
}

// Height is the causal axis: its padding goes wholly in front, while width is padded on both
// sides. A 3x3 kernel gets one column left and right and two rows before the first, so at stride 1
// output row h depends on rows h - 2 to h and the size is kept. The inner convolution is built
// with zero padding because this step supplies it; a 1x1 kernel needs none.
ggml_tensor* HeightCausalConv2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int kh = kernel_size.first;
    const int kw = kernel_size.second;
    const int lw = (kw - 1) / 2;
    x = ggml_ext_pad_ext(ctx, x, lw, (kw - 1) - lw, kh - 1, 0, 0, 0, 0, 0); // [W + kw - 1, H + kh - 1, C, B]
    return std::static_pointer_cast<Conv2d>(blocks["conv"])->forward(ctx, x);
}

ggml_tensor* PixelNorm2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // ggml_rms_norm works along the first dimension, so channels move there and back. Each
    // position is divided by the root mean square of its own channels, without subtracting a mean,
    // and neighbouring frames do not influence each other.
    x = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3)); // [C, W, H, B]
    x = ggml_rms_norm(g, x, eps);
    return ggml_cont(g, ggml_permute(g, x, 2, 0, 1, 3)); // [W, H, C, B]
}

AudioResnetBlock2D::AudioResnetBlock2D(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<PixelNorm2D>();
    blocks["conv1"] = causal3x3(in_channels, out_channels);
    blocks["norm2"] = std::make_shared<PixelNorm2D>();
    blocks["conv2"] = causal3x3(out_channels, out_channels);
    // The skip path needs a projection only when the channel counts differ. forward tests the same
    // condition, so the two must change together or it would ask for a block that was not created.
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] =
            std::make_shared<HeightCausalConv2D>(in_channels, out_channels, std::make_pair(1, 1));
    }
}

ggml_tensor* AudioResnetBlock2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g  = ctx->ggml_ctx;
    auto          un = [&](const char* name) { return std::static_pointer_cast<UnaryBlock>(blocks[name]); };
    ggml_tensor*  h  = ggml_silu(g, un("norm1")->forward(ctx, x));
    h                = un("conv1")->forward(ctx, h); // [W, H, out, B]
    h                = ggml_silu(g, un("norm2")->forward(ctx, h));
    h                = un("conv2")->forward(ctx, h);
    ggml_tensor* skip = in_channels != out_channels ? un("nin_shortcut")->forward(ctx, x) : x;
    return ggml_add(g, skip, h);
}

AudioUpsample2D::AudioUpsample2D(int64_t channels) {
    blocks["conv"] = causal3x3(channels, channels);
}

// Doubles both axes, then drops the first output row so that the opening frame is not counted
// twice: H = 3 gives 6 rows, then 5, and a single row stays single. The cut follows the
// convolution, which therefore still reads both copies of the first row.
ggml_tensor* AudioUpsample2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_upscale(ctx->ggml_ctx, x, 2, GGML_SCALE_MODE_NEAREST); // [2W, 2H, C, B]
    x = std::static_pointer_cast<HeightCausalConv2D>(blocks["conv"])->forward(ctx, x);
    return ggml_ext_slice(ctx, x, 1, 1, x->ne[1]); // [2W, 2H - 1, C, B]
}

// Builds from the highest level index, the widest end in a config with growing multipliers, down
// to level 0, with `in` carrying the channel count between blocks. For base 128 and multipliers
// {1, 2, 4}, the top width is 512, level 1 starts with a 512 to 256 block and level 0 with 256 to
// 128. Without multipliers the base width goes straight from the middle blocks to the output.
AudioDecoder::AudioDecoder(const LTXAudioVAEConfig& config) : config(config) {
    const int n     = static_cast<int>(config.channel_multipliers.size());
    auto      width = [&](int i) { return static_cast<int64_t>(config.base_channels) * config.channel_multipliers[i]; };
    const int64_t top = n > 0 ? width(n - 1) : config.base_channels;

    blocks["conv_in"]     = causal3x3(config.latent_channels, top);
    blocks["mid.block_1"] = std::make_shared<AudioResnetBlock2D>(top, top);
    blocks["mid.block_2"] = std::make_shared<AudioResnetBlock2D>(top, top);
    int64_t in = top;
    for (int i = n - 1; i >= 0; --i) {
        const std::string level = "up." + std::to_string(i);
        // The inclusive bound gives each level num_res_blocks + 1 blocks; forward runs the same
        // bound over the same names.
        for (int j = 0; j <= config.num_res_blocks; ++j) {
            blocks[level + ".block." + std::to_string(j)] = std::make_shared<AudioResnetBlock2D>(in, width(i));
            in                                            = width(i);
        }
        in = width(i);
        if (i != 0) {
            blocks[level + ".upsample"] = std::make_shared<AudioUpsample2D>(width(i));
        }
    }
    blocks["norm_out"] = std::make_shared<PixelNorm2D>();
    blocks["conv_out"] = causal3x3(n > 0 ? width(0) : top, config.out_channels);
}

// Undoes a normalization whose statistics are held per pair of channel and frequency bin: latent ·
// std + mean. Bins and channels are folded into one axis with bin f of channel c at c·F + f, so
// for F = 16 the pair c = 2, f = 3 uses entry 35. Both `mean` and `std` must hold C·F values in
// that order, and they broadcast over time and batch.
ggml_tensor* AudioDecoder::denormalize_latent(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* mean,
                                              ggml_tensor* std) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t F  = config.latent_frequency_bins;
    const int64_t C  = config.latent_channels;
    const int64_t T  = latent->ne[1];
    const int64_t B  = latent->ne[3];
    ggml_tensor*  z  = ggml_cont(g, ggml_permute(g, latent, 0, 2, 1, 3)); // [F, C, T, B]
    z                = ggml_reshape_4d(g, z, C * F, T, 1, B);
    z                = ggml_mul(g, z, ggml_reshape_4d(g, std, C * F, 1, 1, 1));
    z                = ggml_add(g, z, ggml_reshape_4d(g, mean, C * F, 1, 1, 1));
    z                = ggml_reshape_4d(g, z, F, C, T, B);
    // The permutation swaps channels and time, so applying it again restores the layout that the
    // convolutions expect.
    return ggml_cont(g, ggml_permute(g, z, 0, 2, 1, 3)); // [F, T, C, B]
}

ggml_tensor* AudioDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* mean, ggml_tensor* std,
                                   int64_t target_frames, int64_t target_mel_bins) {
    // The casts are unchecked, so a name must match a block registered in the constructor with a
    // compatible type.
    auto          unary = [&](const std::string& name) { return std::static_pointer_cast<UnaryBlock>(blocks[name]); };
    auto          resnet = [&](const std::string& name) {
        return std::static_pointer_cast<AudioResnetBlock2D>(blocks[name]);
    };
    const int     n = static_cast<int>(config.channel_multipliers.size());
    ggml_tensor*  h = denormalize_latent(ctx, latent, mean, std);
    h               = unary("conv_in")->forward(ctx, h); // [F, T, w(n-1), B]
    h               = resnet("mid.block_1")->forward(ctx, h);
    h               = resnet("mid.block_2")->forward(ctx, h);
    for (int i = n - 1; i >= 0; --i) {
        const std::string level = "up." + std::to_string(i);
        for (int j = 0; j <= config.num_res_blocks; ++j) {
            h = resnet(level + ".block." + std::to_string(j))->forward(ctx, h); // [W, H, w(i), B]
        }
        // Level 0 has no upsampler, so n levels double n - 1 times. Time grows from T to (T -
        // 1)·2^(n-1) + 1: with three levels, 5 latent frames become 9, then 17.
        if (i != 0) {
            h = std::static_pointer_cast<AudioUpsample2D>(blocks[level + ".upsample"])->forward(ctx, h);
        }
    }
    h = ggml_silu(ctx->ggml_ctx, unary("norm_out")->forward(ctx, h));
    h = unary("conv_out")->forward(ctx, h); // [W, H, out_channels, B]
    // The targets are upper limits: surplus bins and trailing frames are cut, but a short result
    // is not padded. With 17 frames, a target of 16 returns 16 and a target of 20 returns 17, so
    // callers must read the size from the result.
    h = ggml_ext_slice(ctx, h, 0, 0, std::min(h->ne[0], target_mel_bins));
    return ggml_ext_slice(ctx, h, 1, 0, std::min(h->ne[1], target_frames));
}

} // namespace LTXAV
