// LTX audio vocoder at its released widths on the CPU back-end: one second of
// stereo audio (100 spectrogram frames of 64 mel bins -> 16000 samples) from
// random weights (convolutions F16, transposed convolutions F32), once on
// its own and once followed by the bandwidth extension (log-mel analysis,
// the generator, 3x interpolation -> 48000 samples). Prints the median ms of
// one graph computation and the real-time factor of each, each timed in
// turns with torch (float32, bench/bench_ltx_vocoder.py, the test
// fixture's torch vocoder) with the same weights, input and thread count, the
// median ours/torch with its range and how far the outputs differ. The load average comes first:
// figures are only comparable within one run.
// Usage: bench_ltx_vocoder [runs, 1] [threads, 8] [frames, 100]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "model/vae/ltxav/ltxav_audio_vae.h"
#include "model/vae/ltxav/ltxav_vocoder.h"

namespace {

constexpr double kGoal = 0.7; // ours/torch

// The Hann-windowed Fourier basis of an n-point transform [n, 1, 2·(n/2 + 1)]:
// cosines first, then minus sines, as the model files carry it.
std::vector<float> fourier_basis(int64_t n) {
    const int64_t      freqs = n / 2 + 1;
    std::vector<float> v(static_cast<size_t>(n * 2 * freqs));
    for (int64_t k = 0; k < freqs; ++k) {
        for (int64_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n));
            const double a = 2.0 * M_PI * double(k * i) / double(n);
            v[k * n + i]           = float(w * std::cos(a));
            v[(freqs + k) * n + i] = float(-w * std::sin(a));
        }
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 1);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    const int frames  = vx_bench::count_arg(argc, argv, 3, 100);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vx_bench::print_load_average();
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    LTXAV::LTXAudioVAEConfig config;
    config.has_bwe = true;
    LTXAV::LTXAudioVAE vae(config);
    ggml_context*     wctx = ggml_init({ggml_tensor_overhead() * 8192, nullptr, true});
    vae.init(wctx, {}, "");
    std::map<std::string, ggml_tensor*> all;
    vae.get_param_tensors(all, "");
    ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(wctx, backend);
    std::map<std::string, ggml_tensor*> tensors; // the vocoder's, without the spectrogram decoder
    for (const auto& [name, t] : all) {
        if (name.rfind("vocoder.", 0) == 0 && name.find("inverse_basis") == std::string::npos) {
            tensors[name] = t;
        }
    }
    std::mt19937 rng(2026);
    vx_bench::fill_random_weights(tensors, rng);
    // A real analysis: the Fourier basis, and a mel projection that is not negative.
    ggml_tensor* stft = tensors.at("vocoder.mel_stft.stft_fn.forward_basis");
    vx_bench::set_tensor_f32(stft, fourier_basis(stft->ne[0]));
    ggml_tensor*       mel        = tensors.at("vocoder.mel_stft.mel_basis");
    std::vector<float> mel_values = vx_bench::tensor_f32(mel);
    for (float& e : mel_values) {
        e = std::fabs(e);
    }
    vx_bench::set_tensor_f32(mel, mel_values);

    const int                r      = config.bwe_output_sample_rate / config.bwe_input_sample_rate;
    const std::vector<float> filter = LTXAV::interpolation_filter(r);
    const vx::Tensor<float>  spec   = vx_bench::random_tensor({config.mel_bins, frames, config.out_channels}, rng);
    const int64_t            L      = int64_t(frames) * config.mel_hop_length; // 16 kHz samples
    const double             seconds = double(L) / config.sample_rate;
    auto vocoder = std::static_pointer_cast<LTXAV::Vocoder>(vae.blocks.at("vocoder.vocoder"));

    // The peer reads the input, the filter and the weights; our outputs go to it after the timing.
    vx_bench::TorchPeer torch("bench_ltx_vocoder.py", threads);
    double              torch_rss   = 0.0;
    const bool          torch_ready = vx_bench::load_named_peer(
        torch, "bench_ltx_vocoder",
        [&](FILE* f) {
            vx_bench::write_array(f, "input", {config.mel_bins, frames, config.out_channels}, spec.values());
            vx_bench::write_array(f, "filter", {int64_t(filter.size())}, filter);
            vx_bench::write_weights(f, tensors, 0);
        },
        &torch_rss);

    // bwe = false: the vocoder's waveform; true: the extended one.
    auto run = [&](bool bwe, std::vector<float>* out) {
        vx_bench::TimedGraph g(backend, false, 655360);
        static const float   one_value = 1.0f; // the graph constant of the activations
        ggml_set_name(g.input(GGML_TYPE_F32, 1, 1, 1, &one_value), VX_BUILD_IN_ONE);
        ggml_tensor* in =
            g.input(GGML_TYPE_F32, config.mel_bins, frames, config.out_channels, spec.values().data());
        ggml_tensor* y = vocoder->forward(&g.rc, in); // [L, 2, 1]
        if (bwe) {
            ggml_tensor* taps = g.input(GGML_TYPE_F32, int64_t(filter.size()), 1, 1, filter.data());
            y = vae.extend_bandwidth(&g.rc, y, ggml_reshape_1d(g.rc.ggml_ctx, taps, taps->ne[0])); // [r·L, 2, 1]
        }
        return g.time_against(y, runs, out, torch, torch_ready, bwe ? "ours/torch, with bandwidth extension" : "ours/torch",
                              bwe ? "run extended" : "run vocoder");
    };
    std::vector<float>       plain, extended;
    const vx_bench::PairedMs plain_ms    = run(false, &plain);
    const vx_bench::PairedMs extended_ms = run(true, &extended);
    ggml_backend_buffer_free(weights);
    ggml_free(wctx);
    std::printf("LTX vocoder (released widths, F16 convolutions), %d frames = %.2f s of stereo audio, "
                "%d threads, median of %d after a warm-up\n",
                frames, seconds, threads, std::max(runs, vx_bench::kMinPairedRuns));
    std::printf("ours: vocoder %.1f ms, real-time factor %.3f; with bandwidth extension %.1f ms, "
                "real-time factor %.3f\n",
                plain_ms.ours, plain_ms.ours / 1000.0 / seconds, extended_ms.ours, extended_ms.ours / 1000.0 / seconds);
    if (!torch_ready) {
        return 0;
    }
    const std::string data = vx_bench::peer_data_path("bench_ltx_vocoder");
    const std::string diff = vx_bench::peer_output_diff(torch, data, {L, config.out_channels}, plain, "vocoder");
    const std::string bwe_diff =
        vx_bench::peer_output_diff(torch, data, {L * r, config.out_channels}, extended, "extended");
    std::printf("torch (float32, %d threads): vocoder %.1f ms, real-time factor %.3f, %s; with bandwidth "
                "extension %.1f ms, real-time factor %.3f, %s\n",
                threads, plain_ms.peer, plain_ms.peer / 1000.0 / seconds, diff.c_str(), extended_ms.peer,
                extended_ms.peer / 1000.0 / seconds, bwe_diff.c_str());
    const double ratio = plain_ms.ratio.median, bwe_ratio = extended_ms.ratio.median;
    std::printf("ours/torch (medians): vocoder %.2f (goal <= %.2f: %s), with bandwidth extension %.2f (goal <= %.2f: "
                "%s)\n",
                ratio, kGoal, ratio <= kGoal ? "met" : "missed", bwe_ratio, kGoal,
                bwe_ratio <= kGoal ? "met" : "missed");
    vx_bench::print_load_average();
    return 0;
}
