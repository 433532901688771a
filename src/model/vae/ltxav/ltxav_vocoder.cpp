/*
 * Builds a 1-D convolutional generator as named child blocks and adds its evaluation to a ggml
 * graph. The constructors register every layer under a string key and the forward methods look up
 * the same keys, so numbering and names must change on both sides together. rates() and
 * resblock_kernels() choose their lists by is_bwe for construction and evaluation alike, so the
 * flag and the configuration must stay as they were when the object was built. Between layers,
 * tensors hold time in ne[0] and channels in ne[1].
 */
#include "model/vae/ltxav/ltxav_vocoder.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "core/graph/ggml_extend.h"
#include "model/vae/ltxav/ltxav_audio_blocks.h"

namespace LTXAV {

AMPBlock1::AMPBlock1(int64_t channels, int kernel_size, const std::vector<int32_t>& dilations)
    : channels(channels), dilations(dilations) {
    // The loop reads entries 0 to 2; a longer list passes, but its further entries build no
    // layers.
    GGML_ASSERT(dilations.size() >= 3);
    for (int m = 0; m < 3; ++m) {
        const std::string i = std::to_string(m);
        const int         d = dilations[static_cast<size_t>(m)];
        blocks["acts1." + i] = std::make_shared<Activation1D>(channels);
        blocks["acts2." + i] = std::make_shared<Activation1D>(channels);
        // Padding d * (kernel_size - 1) / 2 keeps the length for an odd kernel: size 3 with
        // dilation 5 spans 11 samples and pads 5 on each side. The residual addition in forward
        // depends on equal lengths.
        blocks["convs1." + i] =
            std::make_shared<Conv1D>(channels, channels, kernel_size, 1, d * (kernel_size - 1) / 2, d, true);
        blocks["convs2." + i] = std::make_shared<Conv1D>(channels, channels, kernel_size, 1, kernel_size / 2, 1, true);
    }
}

ggml_tensor* AMPBlock1::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int m = 0; m < 3; ++m) {
        const std::string i     = std::to_string(m);
        auto              act1  = std::static_pointer_cast<Activation1D>(blocks["acts1." + i]);
        auto              act2  = std::static_pointer_cast<Activation1D>(blocks["acts2." + i]);
        auto              conv1 = std::static_pointer_cast<Conv1D>(blocks["convs1." + i]);
        auto              conv2 = std::static_pointer_cast<Conv1D>(blocks["convs2." + i]);
        ggml_tensor*      h     = conv1->forward(ctx, act1->forward(ctx, x));
        h                       = conv2->forward(ctx, act2->forward(ctx, h));
        // The sum becomes the next step's input, so the three steps are chained.
        x                       = ggml_add(ctx->ggml_ctx, x, h); // [N, C, 1]
    }
    return x;
}

Vocoder::Vocoder(const LTXAudioVAEConfig& config, bool is_bwe, bool clamp_output)
    : config(config), is_bwe(is_bwe), clamp_output(clamp_output) {
    const int64_t mel_bins = is_bwe ? config.bwe_mel_bins : config.mel_bins;
    const int64_t c0       = is_bwe ? config.bwe_upsample_initial_channels : config.upsample_initial_channels;
    const auto&   kernels  = is_bwe ? config.bwe_upsample_kernel_sizes : config.upsample_kernel_sizes;
    const auto&   dils     = is_bwe ? config.bwe_resblock_dilations : config.resblock_dilations;
    const auto&   u        = rates();
    const auto&   rk       = resblock_kernels();
    const size_t  K        = rk.size();
    // Each stage averages its residual blocks: without any there is nothing
    // to average.
    if (K == 0) {
        throw std::runtime_error(std::string(is_bwe ? "bandwidth-extension generator" : "vocoder") +
                                 ": the configuration has no residual-block kernels");
    }

    blocks["conv_pre"] = std::make_shared<Conv1D>(config.out_channels * mel_bins, c0, 7, 1, 3, 1, true);
    int64_t width      = c0;
    for (size_t i = 0; i < u.size(); ++i) {
        // The width halves at each stage: c0 = 512 gives 256, then 128. c0 must be at least 2 to
        // the number of stages, or a width reaches 0.
        const int64_t next = c0 >> (i + 1);
        const int     k    = kernels[i];
        // This padding makes the output exactly u[i] times longer when k - u[i] is even: 4 samples
        // with k = 8 and u = 4 pad 2 and give 3·4 - 4 + 8 = 16.
        blocks["ups." + std::to_string(i)] =
            std::make_shared<ConvTranspose1D>(width, next, k, u[i], (k - u[i]) / 2, 1, true);
        for (size_t j = 0; j < K; ++j) {
            // Blocks are numbered straight through the stages: with K = 3, stage 1 and j = 2 give
            // "resblocks.5".
            blocks["resblocks." + std::to_string(i * K + j)] = std::make_shared<AMPBlock1>(next, rk[j], dils[j]);
        }
        width = next;
    }
    blocks["act_post"]  = std::make_shared<Activation1D>(width);
    blocks["conv_post"] = std::make_shared<Conv1D>(width, config.out_channels, 7, 1, 3, 1, false);
}

const std::vector<int32_t>& Vocoder::rates() const {
    return is_bwe ? config.bwe_upsample_rates : config.upsample_rates;
}

const std::vector<int32_t>& Vocoder::resblock_kernels() const {
    return is_bwe ? config.bwe_resblock_kernel_sizes : config.resblock_kernel_sizes;
}

ggml_tensor* Vocoder::prepare_input(GGMLRunnerContext* ctx, ggml_tensor* spectrogram) {
    ggml_context* g = ctx->ggml_ctx;
    // The permutation only changes strides; ggml_cont lays the data out contiguously in the new
    // order.
    ggml_tensor*  x = ggml_cont(g, ggml_permute(g, spectrogram, 1, 0, 2, 3)); // [T, M, C, B]
    auto          halves = ggml_ext_chunk(ctx, x, 2, 2);                      // 2 × [T, M, C/2, B]
    return ggml_concat(g, halves[0], halves[1], 1);                           // [T, 2M, C/2, B]
}

ggml_tensor* Vocoder::forward(GGMLRunnerContext* ctx, ggml_tensor* spectrogram) {
    ggml_context* g = ctx->ggml_ctx;
    const size_t  K = resblock_kernels().size();
    // Guards the division by K below and the xs that would otherwise stay null.
    GGML_ASSERT(K > 0);

    ggml_tensor* x = prepare_input(ctx, spectrogram);
    x              = std::static_pointer_cast<Conv1D>(blocks["conv_pre"])->forward(ctx, x); // [T, c0, 1]
    for (size_t i = 0; i < rates().size(); ++i) {
        x = std::static_pointer_cast<ConvTranspose1D>(blocks["ups." + std::to_string(i)])->forward(ctx, x);
        // [T·u(i), c(i), 1]
        ggml_tensor* xs = nullptr;
        // Every block of a stage reads the same x, so they are parallel branches whose outputs are
        // summed.
        for (size_t j = 0; j < K; ++j) {
            auto         block = std::static_pointer_cast<AMPBlock1>(blocks["resblocks." + std::to_string(i * K + j)]);
            ggml_tensor* y     = block->forward(ctx, x);
            xs                 = xs == nullptr ? y : ggml_add(g, xs, y);
        }
        x = ggml_scale(g, xs, 1.0f / static_cast<float>(K));
    }
    x = std::static_pointer_cast<Activation1D>(blocks["act_post"])->forward(ctx, x);
    x = std::static_pointer_cast<Conv1D>(blocks["conv_post"])->forward(ctx, x); // [N, out_channels, 1]
    if (clamp_output) {
        x = ggml_clamp(g, x, -1.0f, 1.0f);
    }
    return x;
}

} // namespace LTXAV
