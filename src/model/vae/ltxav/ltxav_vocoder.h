// The vocoder of the LTX audio autoencoder: a generator that turns a stereo
// spectrogram into a waveform through a pre-convolution, stages of a
// transposed convolution followed by the average of anti-aliased residual
// blocks, a final activation and a post-convolution. The same network, with
// the bandwidth-extension fields of the configuration, generates the upper
// band from a log-mel analysis of the first vocoder's output.
#pragma once

#include <cstdint>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/vae/ltxav/ltxav_audio_vae_config.h"

namespace LTXAV {

// Three residual steps x + convs2.m(acts2.m(convs1.m(acts1.m(x)))), m = 0..2;
// convs1.m dilated by d(m), convs2.m undilated. Lengths are kept.
class AMPBlock1 : public GGMLBlock {
public:
    int64_t              channels;
    std::vector<int32_t> dilations;

    // `dilations` must hold at least three entries.
    AMPBlock1(int64_t channels, int kernel_size, const std::vector<int32_t>& dilations);

    // x [N, C, 1] -> [N, C, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Vocoder : public GGMLBlock {
public:
    LTXAudioVAEConfig config;
    bool              is_bwe;       // the bwe_ fields of the configuration instead of the vocoder fields
    bool              clamp_output; // clamp the waveform to [-1, 1]

    // Throws std::runtime_error when the configuration has no residual-block
    // kernels.
    Vocoder(const LTXAudioVAEConfig& config, bool is_bwe, bool clamp_output);

    // spectrogram [M, T, 2, B] -> [T, 2M, 1, B]: rows 0..M-1 are channel 0's
    // bins, rows M..2M-1 channel 1's.
    ggml_tensor* prepare_input(GGMLRunnerContext* ctx, ggml_tensor* spectrogram);

    // spectrogram [M, T, out_channels, 1] -> [T × product of the up-sampling factors, out_channels, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* spectrogram);

private:
    const std::vector<int32_t>& rates() const;
    const std::vector<int32_t>& resblock_kernels() const;
};

} // namespace LTXAV
