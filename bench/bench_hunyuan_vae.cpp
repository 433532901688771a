// Hunyuan video autoencoder decode on the CPU back-end: the full-size decoder
// (the released widths, F16 convolution kernels, random weights) turns a
// latent of 16x16 and 3 frames into 9 frames of 256x256. Prints the median
// seconds of the public decode call (which frees its compute buffers after
// every call, as the engine's does) and its peak resident memory, timed in
// turns with the same decoder (same weights, latent and thread count) in
// torch (float32, bench/bench_hunyuan_vae.py, the whole sequence at
// once), the median ours/torch with its range and how far the raw outputs
// differ; both sides hold their weights for the whole comparison. The load average
// comes first and last: figures are only comparable within one run. The
// peer reads the weights as float32 from a temporary file (about 3.5 GB).
// Usage: bench_hunyuan_vae [runs, 1] [latent side, 16] [latent frames, 3] [threads, 8]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "model/vae/hunyuan_video/hunyuan_video_vae.h"
#include "support/test_residency_manager.h"

namespace {

// Convolution kernels in +-sqrt(3 / fan-in) (a kernel [kw, kh, kt, in·out]
// counts sqrt(in·out) input channels), norm gains in 1 +- 0.1, biases in +-0.1.
void fill_weights(const std::map<std::string, ggml_tensor*>& tensors) {
    std::mt19937 rng(2029);
    for (const auto& [name, t] : tensors) {
        const bool gain = name.size() > 6 && name.compare(name.size() - 6, 6, ".gamma") == 0;
        float a         = 0.1f;
        if (ggml_n_dims(t) == 4) {
            a = float(std::sqrt(3.0 / (double(t->ne[0] * t->ne[1] * t->ne[2]) * std::sqrt(double(t->ne[3])))));
        }
        std::uniform_real_distribution<float> u(-a, a);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (float& x : v) {
            x = gain ? 1.0f + u(rng) : u(rng);
        }
        vx_bench::set_tensor_f32(t, v);
    }
}

// The largest compute buffer the engine logs for the runner; warnings go to stderr.
double g_compute_buffer_mib = 0.0;

void log_callback(vx_log_level_t level, const char* text, void*) {
    const char* at = std::strstr(text, "compute buffer size: ");
    if (at != nullptr) {
        g_compute_buffer_mib = std::max(g_compute_buffer_mib, std::atof(at + std::strlen("compute buffer size: ")));
    }
    if (level >= VX_LOG_WARN) {
        std::fputs(text, stderr);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 1);
    const int side    = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
    const int frames  = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const int threads = vx_bench::count_arg(argc, argv, 4, 8);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vx_bench::print_load_average();
    vx_set_log_callback(log_callback, nullptr);
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    auto manager       = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented = false;
    auto runner = std::make_unique<HunyuanVideo::HunyuanVideoVAERunner>(backend, TensorStorageMap{}, "first_stage_model",
                                                                   true, VERSION_HUNYUAN_VIDEO, manager);
    HunyuanVideo::HunyuanVideoVAERunner& vae = *runner;
    const auto [tensors, weights, bytes] = vx_bench::resident_weights(vae, *manager, backend);
    fill_weights(tensors);
    const double rss_weights = vx_bench::status_mib("VmRSS");
    const int out_frames     = 1 + 4 * (frames - 1);
    std::printf("Hunyuan video decoder (F16 kernels), latent %dx%dx%d -> %d frames of %dx%d, %d threads, median of %d "
                "after a warm-up\n",
                side, side, frames, out_frames, 16 * side, 16 * side, threads, runs);
    std::printf("weights: %.1f MiB (RSS %.1f MiB with them)\n",
                double(ggml_backend_buffer_get_size(weights)) / (1024.0 * 1024.0), rss_weights);

    std::mt19937 rng(3);
    const vx::Tensor<float> z = vx_bench::random_tensor({side, side, frames, 32, 1}, rng);
    // The peer reads the weights and the latent; our output goes to it after the timing.
    vx_bench::TorchPeer torch("bench_hunyuan_vae.py", threads);
    double              torch_rss   = 0.0;
    const bool          torch_ready = vx_bench::load_named_peer(
        torch, "bench_hunyuan_vae",
        [&](FILE* f) {
            vx_bench::write_weights(f, tensors, std::string("first_stage_model.").size());
            vx_bench::write_array(f, "latent", {side, side, frames, 32}, z.values());
        },
        &torch_rss);
    const bool        peak_ok = vx_bench::reset_peak_rss();
    vx::Tensor<float> raw;
    const vx_bench::PairedMs ms = vx_bench::paired_with_peer(
        runs,
        [&] {
            raw = vae._compute(threads, z, true);
            vae.runner_end();
        },
        torch, torch_ready, "ours/torch", "run decode");
    const double peak = peak_ok ? vx_bench::status_mib("VmHWM") : -1.0;
    if (raw.empty()) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    std::printf("ours: %.2f s, peak RSS %.1f MiB (compute buffer %.1f MiB)\n", ms.ours / 1000.0, peak,
                g_compute_buffer_mib);
    if (!torch_ready) {
        return 0;
    }
    std::printf("torch (float32, %d threads): %.2f s, peak RSS of the python process %.1f MiB\n", threads,
                ms.peer / 1000.0, torch_rss);
    const std::string diff = vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_hunyuan_vae"),
                                                        {16 * side, 16 * side, out_frames, 3}, raw.values(), "decode");
    std::printf("raw outputs: %s\n", diff.c_str());
    std::printf("ours/torch: %.2f median (goal <= 0.70: %s)\n", ms.ratio.median,
                ms.ratio.median <= 0.7 ? "met" : "missed");
    vx_bench::print_load_average();
    return 0;
}
