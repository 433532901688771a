/*
 * Builds the vocoder's layers into `blocks` under string keys in the constructors and fetches them
 * by the same keys in the forward methods, so a key has to change in both places at once. BigVGAN
 * lengthens time and halves the channels stage by stage. It hands each stage's result to three
 * AudioAMPBlock instances that all read the same input.
 */
#include "model/vae/minimax_h3/minimax_h3_audio_vocoder.h"

#include <memory>
#include <string>

#include "model/vae/ltxav/ltxav_audio_blocks.h"

namespace MiniMaxH3 {

AudioAMPBlock::AudioAMPBlock(int32_t channels, int32_t kernel_size, const std::array<int32_t, 3>& dilations)
    : channels(channels) {
    for (int m = 0; m < 3; ++m) {
        const int d                             = dilations[m];
        // For an odd kernel, padding d·(k-1)/2 on each side replaces exactly what the dilated
        // convolution trims, so x and y can be added: k = 11 and d = 5 pad 2·25 against 50 lost.
        blocks["convs1." + std::to_string(m)] = std::make_shared<LTXAV::Conv1D>(
            channels, channels, kernel_size, 1, d * (kernel_size - 1) / 2, d, true);
        blocks["convs2." + std::to_string(m)] =
            std::make_shared<LTXAV::Conv1D>(channels, channels, kernel_size, 1, kernel_size / 2, 1, true);
    }
    // Step m uses activation 2m before its dilated convolution and 2m + 1 before the plain one.
    for (int a = 0; a < 6; ++a) {
        blocks["activations." + std::to_string(a)] = std::make_shared<LTXAV::Activation1D>(channels);
    }
}

ggml_tensor* AudioAMPBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int m = 0; m < 3; ++m) {
        auto act1 = std::dynamic_pointer_cast<LTXAV::Activation1D>(blocks["activations." + std::to_string(2 * m)]);
        auto act2 =
            std::dynamic_pointer_cast<LTXAV::Activation1D>(blocks["activations." + std::to_string(2 * m + 1)]);
        auto c1         = std::dynamic_pointer_cast<LTXAV::Conv1D>(blocks["convs1." + std::to_string(m)]);
        auto c2         = std::dynamic_pointer_cast<LTXAV::Conv1D>(blocks["convs2." + std::to_string(m)]);
        ggml_tensor* y  = c2->forward(ctx, act2->forward(ctx, c1->forward(ctx, act1->forward(ctx, x)))); // [T, C]
        x               = ggml_add(ctx->ggml_ctx, x, y);
    }
    return x;
}

BigVGAN::BigVGAN(int64_t in_channels, int64_t channels) {
    blocks["conv_pre"] = std::make_shared<LTXAV::Conv1D>(in_channels, channels, 7, 1, 3, 1, true);
    const int32_t kernel_sizes[3] = {3, 7, 11};
    int64_t       c               = channels;
    for (int i = 0; i < 7; ++i) {
        // Padding (k - r)/2 makes the output (T - 1)·r - (k - r) + k = T·r long, which is exact
        // because k - r is even in every stage: 9 and 5 pad 2, 4 and 2 pad 1.
        blocks["ups." + std::to_string(i) + ".0"] = std::make_shared<LTXAV::ConvTranspose1D>(
            c, c / 2, kernels[i], rates[i], (kernels[i] - rates[i]) / 2, 1, true);
        // 1024 ends at 8 after the seven halvings; below 128 the last width would be 0.
        c /= 2;
        for (int j = 0; j < 3; ++j) {
            // The numbering runs through all stages: kernel 11 of stage 2 is resblocks.8.
            blocks["resblocks." + std::to_string(3 * i + j)] =
                std::make_shared<AudioAMPBlock>(static_cast<int32_t>(c), kernel_sizes[j], std::array<int32_t, 3>{1, 3, 5});
        }
    }
    blocks["activation_post"] = std::make_shared<LTXAV::Activation1D>(c);
    blocks["conv_post"]       = std::make_shared<LTXAV::Conv1D>(c, 1, 7, 1, 3, 1, false);
}

ggml_tensor* BigVGAN::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    x               = std::dynamic_pointer_cast<LTXAV::Conv1D>(blocks["conv_pre"])->forward(ctx, x); // [F, c, 1]
    for (int i = 0; i < 7; ++i) {
        x = std::dynamic_pointer_cast<LTXAV::ConvTranspose1D>(blocks["ups." + std::to_string(i) + ".0"])
                ->forward(ctx, x); // [T·rate, c/2]
        ggml_tensor* sum = nullptr;
        for (int j = 0; j < 3; ++j) {
            ggml_tensor* r =
                std::dynamic_pointer_cast<AudioAMPBlock>(blocks["resblocks." + std::to_string(3 * i + j)])->forward(ctx, x);
            sum = sum == nullptr ? r : ggml_add(g, sum, r);
        }
        x = ggml_scale(g, sum, 0.33333334f);
    }
    x = std::dynamic_pointer_cast<LTXAV::Activation1D>(blocks["activation_post"])->forward(ctx, x);
    x = std::dynamic_pointer_cast<LTXAV::Conv1D>(blocks["conv_post"])->forward(ctx, x); // [800·F, 1, 1]
    return ggml_clamp(g, x, -1.0f, 1.0f);
}

} // namespace MiniMaxH3
