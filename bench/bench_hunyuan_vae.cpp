// Hunyuan video autoencoder decode on the CPU back-end: the full-size decoder
// (the released widths, F16 convolution kernels, random weights) turns a
// latent of 16x16 and 3 frames into 9 frames of 256x256. Prints the median
// seconds of the public decode call (which frees its compute buffers after
// every call, as the engine's does) and its peak resident memory, then runs
// the same decoder with the same weights, latent and thread count in torch
// 1.13 (float32, bench/bench_hunyuan_vae.py, the whole sequence at once)
// and prints ours/torch and how far the raw outputs differ. The load average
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
#include "model/vae/hunyuan/hunyuan_vae.h"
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
    auto runner = std::make_unique<Hunyuan::HunyuanVideoVAERunner>(backend, TensorStorageMap{}, "first_stage_model",
                                                                   true, VERSION_HUNYUAN_VIDEO, manager);
    Hunyuan::HunyuanVideoVAERunner& vae = *runner;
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
    const vx::Tensor<float> z   = vx_bench::random_tensor({side, side, frames, 32, 1}, rng);
    const bool peak_ok          = vx_bench::reset_peak_rss();
    vx::Tensor<float> raw;
    const double seconds = vx_bench::median_ms(runs, [&] {
                               raw = vae._compute(threads, z, true);
                               vae.runner_end();
                           }) /
                           1000.0;
    const double peak = peak_ok ? vx_bench::status_mib("VmHWM") : -1.0;
    if (raw.empty()) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    std::printf("ours: %.2f s, peak RSS %.1f MiB (compute buffer %.1f MiB)\n", seconds, peak, g_compute_buffer_mib);

    const std::string data = vx_bench::peer_data_path("bench_hunyuan_vae");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, tensors, std::string("first_stage_model.").size());
        vx_bench::write_array(f, "latent", {side, side, frames, 32}, z.values());
        vx_bench::write_array(f, "ours", {16 * side, 16 * side, out_frames, 3}, raw.values());
        written = std::fclose(f) == 0;
    }
    // The peer needs the memory: our runner and weights go first.
    runner.reset();
    ggml_backend_buffer_free(weights);
    const std::string line = written ? vx_bench::run_python_peer("bench_hunyuan_vae.py",
                                                                 data + " " + std::to_string(threads) + " " +
                                                                     std::to_string(runs))
                                     : std::string();
    std::remove(data.c_str());
    double torch_s = 0.0, torch_rss = 0.0, diff = 0.0, torch_peak = 0.0;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %lf", &torch_s, &torch_rss, &diff, &torch_peak) != 4) {
        std::printf("torch peer: not available\n");
        return 0;
    }
    std::printf("torch 1.13 (float32, %d threads): %.2f s, peak RSS of the python process %.1f MiB\n", threads,
                torch_s, torch_rss);
    std::printf("raw outputs: max |ours - torch| = %.3g (%.2g of the peak %.3g)\n", diff, diff / torch_peak,
                torch_peak);
    const double ratio = seconds / torch_s;
    std::printf("ours/torch: %.2f (goal <= 0.70: %s)\n", ratio, ratio <= 0.7 ? "met" : "missed");
    vx_bench::print_load_average();
    return 0;
}
