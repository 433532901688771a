// The network tree of the LTX audio autoencoder: the spectrogram decoder,
// the vocoder ("vocoder.vocoder", a 16000 Hz waveform) and, when the file
// carries it, the bandwidth-extension generator ("vocoder.bwe_generator"),
// which reads a log-mel analysis of that waveform and adds the upper band on
// top of an r-times interpolated copy. Decoding is one graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/vae/ltxav/ltxav_audio_vae_config.h"

namespace LTXAV {

// Taps of the Hann-windowed sinc that interpolates by r (roll-off 0.99, six
// zero crossings each side): 14·r + 1 values.
std::vector<float> interpolation_filter(int r);

// The natural log of the mel energies of every channel of `waveform`
// [L, C, B] (F32): frames every `hop` samples after n_fft - hop zeros in
// front, the Fourier transform as a strided convolution with `forward_basis`
// [n_fft, 1, 2·n_freqs] (real parts first), magnitudes projected by
// `mel_basis` [n_freqs, n_mels], floored at 1e-5. -> [n_mels, frames, C, B]
ggml_tensor* log_mel_spectrogram(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor* forward_basis,
                                 ggml_tensor* mel_basis, int hop);

// `waveform` [L, C, B] interpolated by r through `filter` (14·r + 1 taps)
// with replicated edges: [r·L, C, B]. r < 2 returns the input.
ggml_tensor* interpolate_waveform(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor* filter, int r);

class LTXAudioVAE : public GGMLBlock {
public:
    LTXAudioVAEConfig config;

    explicit LTXAudioVAE(const LTXAudioVAEConfig& config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // The bandwidth-extended waveform of a vocoder output [L, C, 1]:
    // clamp(generator(log-mel) + interpolated waveform) -> [L·r, C, 1], with
    // r = bwe_output_sample_rate / bwe_input_sample_rate. Needs has_bwe.
    ggml_tensor* extend_bandwidth(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor* filter);

    // latent [latent_frequency_bins, T, latent_channels, 1] -> waveform
    // [N, out_channels, 1]; `bwe_skip_filter` (interpolation_filter taps) is
    // required when has_bwe and ignored otherwise.
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* bwe_skip_filter);
};

} // namespace LTXAV
