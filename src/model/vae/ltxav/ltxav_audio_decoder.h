// The spectrogram decoder of the LTX audio autoencoder: an audio latent
// [F, T, C, B] (F latent frequency bins fastest, T latent frames, C latent
// channels) is denormalised with per-channel statistics and decoded by
// residual blocks and 2x upsamplers into a mel spectrogram [mel bins,
// frames, audio channels, B]. Every convolution is causal along time (the
// image height): an output frame never depends on later input frames. With
// three levels T latent frames give 4T - 3 frames and 16 bins give 64.
#pragma once

#include <cstdint>
#include <utility>

#include "model/common/ggml_block.h"
#include "model/vae/ltxav/ltxav_audio_vae_config.h"

namespace LTXAV {

// Zero padding of kh - 1 frames in front in time and (kw - 1) / 2 bins
// before, the rest after, in frequency, then "conv" (a Conv2d without
// padding). With stride 1 the output keeps width and height.
class HeightCausalConv2D : public UnaryBlock {
public:
    std::pair<int, int> kernel_size; // (kh along time, kw along frequency)

    HeightCausalConv2D(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                       std::pair<int, int> stride = {1, 1}, bool bias = true);

    // x [W, H, C, B] -> [W', H', out, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Every (frequency, frame, batch) position's channel vector divided by the
// root of the mean of its squares plus epsilon. No parameters.
class PixelNorm2D : public UnaryBlock {
public:
    float eps = 1e-6f;

    // x [W, H, C, B] -> [W, H, C, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// skip + conv2(SiLU(norm2(conv1(SiLU(norm1(x)))))); the skip is the 1x1
// "nin_shortcut" when the widths differ, x otherwise.
class AudioResnetBlock2D : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;

    AudioResnetBlock2D(int64_t in_channels, int64_t out_channels);

    // x [W, H, in, B] -> [W, H, out, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Nearest 2x in frequency and time, "conv", then the first frame dropped.
class AudioUpsample2D : public GGMLBlock {
public:
    explicit AudioUpsample2D(int64_t channels);

    // x [W, H, C, B] -> [2W, 2H - 1, C, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioDecoder : public GGMLBlock {
public:
    LTXAudioVAEConfig config;

    explicit AudioDecoder(const LTXAudioVAEConfig& config);

    // z [F, T, C, B] -> z·std + mean, with entry c·F + f of the statistics
    // (viewed [C·F]) belonging to channel c, bin f. F and C come from the
    // configuration.
    ggml_tensor* denormalize_latent(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* mean,
                                    ggml_tensor* std);

    // latent [latent_frequency_bins, T, latent_channels, B] ->
    // [min(decoded bins, target_mel_bins), min(decoded frames, target_frames), out_channels, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* mean, ggml_tensor* std,
                         int64_t target_frames, int64_t target_mel_bins);
};

} // namespace LTXAV
