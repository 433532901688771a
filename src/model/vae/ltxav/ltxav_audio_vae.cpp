/*
 * Turns an audio latent into a waveform by building one ggml graph. The decode method runs the
 * spectrogram decoder, feeds its mel frames to the vocoder and, with bandwidth extension, hands
 * the result to extend_bandwidth. That step analyses the waveform with log_mel_spectrogram, lets a
 * second vocoder predict a residual and adds it to the output of interpolate_waveform, whose taps
 * come from interpolation_filter and reach decode as an input tensor. The sub-networks and
 * parameters are looked up by the names under which the constructor and init_params registered
 * them, so both sides must use the same strings.
 */
#include "model/vae/ltxav/ltxav_audio_vae.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

#include "core/graph/ggml_extend.h"
#include "model/vae/ltxav/ltxav_audio_blocks.h"
#include "model/vae/ltxav/ltxav_audio_decoder.h"
#include "model/vae/ltxav/ltxav_vocoder.h"

namespace LTXAV {

namespace {

const char* const kMeanName  = "audio_vae.per_channel_statistics.mean-of-means";
const char* const kStdName   = "audio_vae.per_channel_statistics.std-of-means";
const char* const kMelName   = "vocoder.mel_stft.mel_basis";
const char* const kStftName  = "vocoder.mel_stft.stft_fn.forward_basis";
const char* const kInverseName = "vocoder.mel_stft.stft_fn.inverse_basis";

} // namespace

// Samples the windowed sinc at 0.99·(i/r - 7), so the 14·r + 1 taps run from -6.93 to 6.93.
// Clamping to ±6 puts the outer taps where the squared cosine is practically zero. For r = 3 there
// are 43 taps and the middle one, i = 21, is 0.99 / 3 = 0.33.
std::vector<float> interpolation_filter(int r) {
    const double       pi = 3.14159265358979323846;
    std::vector<float> taps(static_cast<size_t>(14 * r + 1));
    for (int i = 0; i <= 14 * r; ++i) {
        const double t = 0.99 * (static_cast<double>(i) / r - 7.0);
        const double c = std::clamp(t, -6.0, 6.0);
        const double w = std::pow(std::cos(c * pi / 12.0), 2);
        // The sinc is 0/0 at the centre, so its limit 1 is used there. The comparison with zero is
        // exact because i = 7·r divides evenly to 7.
        const double s = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
        // The factor 0.99 / r is the spacing of the sample points, which makes the taps sum to
        // about 1.
        taps[static_cast<size_t>(i)] = static_cast<float>(w * s * 0.99 / r);
    }
    return taps;
}

ggml_tensor* log_mel_spectrogram(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor* forward_basis,
                                 ggml_tensor* mel_basis, int hop) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(waveform != nullptr);
    GGML_ASSERT(waveform->type == GGML_TYPE_F32);
    GGML_ASSERT(forward_basis->type == GGML_TYPE_F32);
    GGML_ASSERT(mel_basis->type == GGML_TYPE_F32);
    GGML_ASSERT(forward_basis->ne[1] == 1);
    ggml_context* g             = ctx->ggml_ctx;
    const int64_t n_fft         = forward_basis->ne[0];
    const int64_t stft_channels = forward_basis->ne[2];
    const int64_t left          = n_fft - hop;
    const int64_t L             = waveform->ne[0];
    // With the zeros in front, frame k ends at sample (k + 1)·hop and uses no later sample. For
    // n_fft = 512, hop = 80 and L = 160, left is 432, the numerator 80 and the count 2, which is L
    // / hop. A waveform too short for one frame gives 0 and fails the assertion below.
    const int64_t numerator     = L + std::max<int64_t>(left, 0) - n_fft;
    const int64_t frame_count   = numerator >= 0 ? numerator / hop + 1 : 0;
    GGML_ASSERT(stft_channels % 2 == 0);
    const int64_t n_freqs = stft_channels / 2;
    GGML_ASSERT(mel_basis->ne[0] == n_freqs);
    GGML_ASSERT(waveform->ne[3] == 1);
    GGML_ASSERT(frame_count > 0);
    const int64_t channels = waveform->ne[1];
    const int64_t batch    = waveform->ne[2];

    ggml_tensor* x = ggml_reshape_3d(g, ggml_cont(g, waveform), L, 1, channels * batch); // [L, 1, C·B]
    if (left >= 1) {
        x = ggml_pad_ext(g, x, static_cast<int>(left), 0, 0, 0, 0, 0, 0, 0); // [left + L, 1, C·B]
    }
    // One strided convolution against the basis, unfolded in single precision
    // (a half-precision unfolding would cost the analysis its fourth decimal).
    ggml_tensor* cols = ggml_im2col(g, forward_basis, x, hop, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);
    // [n_fft, frame_count, C·B]
    ggml_tensor* frames = ggml_mul_mat(g, ggml_reshape_2d(g, cols, cols->ne[0], cols->ne[1] * cols->ne[2]),
                                       ggml_reshape_2d(g, forward_basis, n_fft, stft_channels));
    // [frame_count·C·B, stft_channels]
    frames = ggml_reshape_3d(g, frames, cols->ne[1], cols->ne[2], stft_channels);
    // Channels and batch were folded into one axis for the convolution. Swapping it with the basis
    // axis lets the real and imaginary halves be sliced along axis 1.
    frames = ggml_cont(g, ggml_permute(g, frames, 0, 2, 1, 3)); // [frame_count, stft_channels, C·B]
    GGML_ASSERT(frames->ne[0] == frame_count);
    GGML_ASSERT(frames->ne[1] == stft_channels);
    GGML_ASSERT(frames->ne[2] == channels * batch);
    ggml_tensor* re  = ggml_ext_slice(ctx, frames, 1, 0, n_freqs);
    ggml_tensor* im  = ggml_ext_slice(ctx, frames, 1, n_freqs, stft_channels);
    ggml_tensor* mag = ggml_sqrt(g, ggml_add(g, ggml_sqr(g, re), ggml_sqr(g, im))); // [frame_count, n_freqs, C·B]
    // ggml_mul_mat contracts the first axis of both operands, so frequency has to come first
    // before the mel projection.
    mag              = ggml_cont(g, ggml_permute(g, mag, 1, 0, 2, 3));              // [n_freqs, frame_count, C·B]
    ggml_tensor* mel = ggml_mul_mat(g, mel_basis, mag);                              // [n_mels, frame_count, C·B]
    // The floor keeps the logarithm finite for silence, where it gives about -11.5.
    mel              = ggml_log(g, ggml_clamp(g, mel, 1e-5f, FLT_MAX));
    return ggml_reshape_4d(g, mel, mel->ne[0], frame_count, channels, batch); // [n_mels, frame_count, C, B]
}

ggml_tensor* interpolate_waveform(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor* filter, int r) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(waveform->ne[3] == 1);
    if (r < 2) {
        return waveform;
    }
    const int64_t kernel_size = 14 * static_cast<int64_t>(r) + 1;
    GGML_ASSERT(filter->ne[0] == kernel_size);
    ggml_context* g        = ctx->ggml_ctx;
    const int64_t L        = waveform->ne[0];
    const int64_t channels = waveform->ne[1];
    const int64_t batch    = waveform->ne[2];
    ggml_tensor*  x        = ggml_reshape_2d(g, ggml_cont(g, waveform), L, channels * batch); // [L, C·B]
    // Seven repeated samples on each side give the filter neighbours at the edges, as it reaches
    // seven input samples either way.
    x                      = replicate_pad_1d(ctx, x, 7, 7);                                  // [L + 14, C·B]
    x = depthwise_conv_transpose1d(ctx, x, filter, r); // [kernel_size + r·(L + 13), C·B]
    // Input sample k sits at k + 7 after padding and its tap centre lands at r·(k + 7) + 7·r, so
    // cutting 14·r in front puts it at output r·k. For r = 3 the cuts are 42 and 40 samples,
    // leaving exactly 3·L.
    x = ggml_ext_slice(ctx, x, 0, 14 * r, x->ne[0] - (13 * r + 1)); // [r·L, C·B]
    return ggml_reshape_3d(g, x, r * L, channels, batch);
}

LTXAudioVAE::LTXAudioVAE(const LTXAudioVAEConfig& config) : config(config) {
    // The keys repeat the dotted tensor names. The methods below fetch the blocks by these keys
    // with an unchecked static_pointer_cast, so key and type have to change together.
    blocks["audio_vae.decoder"] = std::make_shared<AudioDecoder>(config);
    blocks["vocoder.vocoder"]   = std::make_shared<Vocoder>(config, false, true);
    if (config.has_bwe) {
        blocks["vocoder.bwe_generator"] = std::make_shared<Vocoder>(config, true, false);
    }
}

void LTXAudioVAE::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    const int64_t stats = static_cast<int64_t>(config.latent_channels) * config.latent_frequency_bins;
    params[kMeanName]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, stats);
    params[kStdName]    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, stats);
    if (config.has_bwe) {
        const int64_t n_fft = config.bwe_n_fft;
        params[kMelName]    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_fft / 2 + 1, config.bwe_mel_bins);
        // For n_fft = 512 this is 514 channels, a real and an imaginary row for each of the 257
        // frequencies that the mel basis expects.
        params[kStftName]   = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_fft, 1, (n_fft / 2) * 2 + 2);
        params[kInverseName] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_fft, 1, (n_fft / 2) * 2 + 2);
    }
}

ggml_tensor* LTXAudioVAE::extend_bandwidth(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor* filter) {
    GGML_ASSERT(config.has_bwe);
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t L   = waveform->ne[0];
    const int64_t hop = config.bwe_hop_length;
    // Padding to whole hops makes the frame count L' / hop. The generator's rates multiply to 240
    // = 80·3, so its residual is as long as the waveform interpolated by 3 and the two can be
    // added. L keeps the unpadded length for the final cut.
    if (L % hop != 0) {
        waveform = ggml_pad(g, waveform, static_cast<int>(hop - L % hop), 0, 0, 0); // [L', C, B]
    }
    ggml_tensor* mel_basis  = params.count(kMelName) ? params[kMelName] : nullptr;
    ggml_tensor* stft_basis = params.count(kStftName) ? params[kStftName] : nullptr;
    GGML_ASSERT(mel_basis != nullptr && stft_basis != nullptr);
    ggml_tensor* log_mel = log_mel_spectrogram(ctx, waveform, stft_basis, mel_basis, config.bwe_hop_length);
    auto         bwe      = std::static_pointer_cast<Vocoder>(blocks["vocoder.bwe_generator"]);
    ggml_tensor* residual = bwe->forward(ctx, log_mel); // [frame_count · product of rates, C, B]
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(waveform->ne[3] == 1);
    const int    r = config.bwe_output_sample_rate / config.bwe_input_sample_rate;
    ggml_tensor* y = ggml_clamp(g, ggml_add(g, residual, interpolate_waveform(ctx, waveform, filter, r)), -1.0f, 1.0f);
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(waveform != nullptr);
    // Samples that stem from the padding are dropped: L = 100 is padded to 160, becomes 480 at r =
    // 3 and is cut to 300. A ratio below 1 counts as 1, since interpolate_waveform then returns
    // its input.
    const int64_t target_samples = L * std::max(r, 1);
    if (y->ne[0] == target_samples) {
        return y;
    }
    GGML_ASSERT(y->ne[0] > target_samples);
    return ggml_ext_slice(ctx, y, 0, 0, target_samples); // [L·r, C, B]
}

ggml_tensor* LTXAudioVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* bwe_skip_filter) {
    const int32_t T       = static_cast<int32_t>(latent->ne[1]);
    auto          decoder = std::static_pointer_cast<AudioDecoder>(blocks["audio_vae.decoder"]);
    // The decoder is asked for 4T - 3 frames, so T = 5 gives 17. At the default 160 samples a
    // frame the vocoder turns them into 2720 samples.
    ggml_tensor*  spectrogram =
        decoder->forward(ctx, latent, params[kMeanName], params[kStdName], 4 * T - 3, config.mel_bins);
    // [mel_bins, 4T - 3, out_channels, 1]
    auto         vocoder  = std::static_pointer_cast<Vocoder>(blocks["vocoder.vocoder"]);
    ggml_tensor* waveform = vocoder->forward(ctx, spectrogram); // [L, out_channels, 1], clamped
    if (!config.has_bwe) {
        return waveform;
    }
    GGML_ASSERT(bwe_skip_filter != nullptr);
    return extend_bandwidth(ctx, waveform, bwe_skip_filter);
}

} // namespace LTXAV
