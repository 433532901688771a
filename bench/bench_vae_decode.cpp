// KL autoencoder decode on the CPU back-end with 8 threads: an SD-shaped
// decoder (width 128, F16 convolution kernels, random weights from the
// name-seeded generator of the tests) turns a 64x64x4 latent into a 512x512
// image, whole and in 32-latent tiles (overlap 0.5). Prints the median
// seconds of the public decode call (which frees its compute buffers after
// every call, as the engine's does), the peak resident memory of each mode
// next to the weights and the compute buffer the engine reports. The whole
// decodes run in turns with the same decoder, weights, latent and thread
// count in torch (bench/bench_vae_decode.py): the median ours/torch with
// its range and the load average before and after, and how far the raw
// outputs differ; then the whole decode against the torch decoder
// converted to OpenVINO (F32, same threads), ours/OpenVINO.
// Usage: bench_vae_decode [runs per mode, 3] [latent side, 64] [direct | whole]
// ("direct" adds a whole decode with the direct convolution kernels; "whole"
// times only our whole decode, without the torch peer and the tiled mode,
// e.g. for a profiler).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "model/vae/auto_encoder_kl.h"
#include "support/test_residency_manager.h"
#include "support/fixture_values.h"
#include "veltrix.h"

namespace {

constexpr int kThreads = 8;

double mib(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

// The largest compute buffer the engine logs for the runner.
double g_compute_buffer_mib = 0.0;

void log_callback(vx_log_level_t, const char* text, void*) {
    const char* at = std::strstr(text, "compute buffer size: ");
    if (at != nullptr) {
        g_compute_buffer_mib = std::max(g_compute_buffer_mib, std::atof(at + std::strlen("compute buffer size: ")));
    }
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace

int main(int argc, char** argv) {
    // Arguments, all optional: runs per mode (median, at least 5 against torch), latent side (64),
    // "direct" to add a whole decode with direct convolution kernels, or "whole" for only ours, whole.
    const int kRuns     = vx_bench::count_arg(argc, argv, 1, 3);
    const int kSide     = argc > 2 ? std::max(8, std::atoi(argv[2])) : 64;
    const bool with_direct = argc > 3 && std::string(argv[3]) == "direct";
    const bool only_whole  = argc > 3 && std::string(argv[3]) == "whole";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("load average (1, 5, 15 min): %s on %d CPUs\n", load_average().c_str(), (int)sysconf(_SC_NPROCESSORS_ONLN));
    vx_set_log_callback(log_callback, nullptr);
    ggml_backend_t backend = vx_bench::cpu_backend(kThreads);

    auto manager       = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented = false;
    const double rss_start = vx_bench::status_mib("VmRSS");
    AutoEncoderKL vae(backend, {}, "first_stage_model", true, false, VERSION_SD1, manager);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(vae.params_ctx, backend);
    uint64_t weight_bytes         = 0;
    for (const auto& [name, t] : tensors) {
        const int64_t n = ggml_nelements(t);
        std::vector<float> v;
        if (ggml_n_dims(t) >= 2) {
            const double a = 1.0 / std::sqrt(double(n / t->ne[ggml_n_dims(t) - 1]));
            v              = vx_test::fixture_values(name, n, -a, a, 1.0 / 1024);
        } else {
            v = vx_test::fixture_values(name, n, -1.0, 1.0);
        }
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(bytes.data(), v.data(), bytes.size());
        } else {
            ggml_get_type_traits(t->type)->from_float_ref(v.data(), bytes.data(), n);
        }
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        manager->register_param(t, backend, true);
        weight_bytes += ggml_nbytes(t);
    }
    const double rss_weights = vx_bench::status_mib("VmRSS");
    std::printf("SD-shaped KL decoder (width 128), %dx%dx4 latent -> %dx%d, %d threads, median of %d\n", kSide, kSide,
                kSide * 8, kSide * 8, kThreads, kRuns);
    std::printf("weights: %.1f MiB (RSS %.1f MiB before, %.1f MiB after filling them)\n", mib(weight_bytes), rss_start,
                rss_weights);
    const vx::Tensor<float> z({kSide, kSide, 4, 1}, vx_test::fixture_values("bench.latent", kSide * kSide * 4, -2, 2));

    // Raw output for the comparison with torch.
    const vx::Tensor<float> raw = vae._compute(kThreads, z, true);
    vae.runner_end();
    if (raw.empty()) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }

    struct Mode {
        const char* name;
        bool tiled;
        bool direct     = false;
        double seconds = 0.0;
        double peak    = -1.0;
        double buffer  = 0.0;
        double ratio   = 0.0; // median ours/torch of the runs in turns
        double openvino = 0.0; // median ours/OpenVINO, 0 when not timed
    };
    const std::string out_path = "/tmp/bench_vae_decode_torch_" + std::to_string(getpid()) + ".f32";
    std::unique_ptr<vx_bench::TorchPeer> peer;
    std::string setup;
    if (!only_whole) {
        peer  = std::make_unique<vx_bench::TorchPeer>("bench_vae_decode.py", kThreads,
                                                      std::vector<std::string>{std::to_string(kSide), out_path});
        setup = peer->ask("setup");
    }
    double torch_rss       = 0.0;
    const bool torch_ready = std::sscanf(setup.c_str(), "ready %lf", &torch_rss) == 1;

    std::vector<Mode> modes = {{"whole", false}};
    if (!only_whole) {
        modes.push_back({"tiled 32x32 latents, overlap 0.5", true});
    }
    if (with_direct) {
        modes.push_back({"whole, direct convolutions", false, true});
    }
    for (Mode& m : modes) {
        vae.conv2d_direct_enabled = m.direct;
        vx::TilingConfig tiling;
        tiling.enabled     = m.tiled;
        tiling.tile_size_w = tiling.tile_size_h = 256;
        g_compute_buffer_mib = 0.0;
        const bool peak_ok   = vx_bench::reset_peak_rss();
        bool ok              = true;
        const auto decode    = [&] {
            ok = ok && !vae.decode(kThreads, z, tiling, false, false, false, true).empty();
        };
        if (torch_ready && !m.tiled) {
            vx_bench::TorchPeer& torch = *peer;
            std::printf("%s: ", m.name);
            const vx_bench::PairedMs ms = vx_bench::paired_median_ms(
                kRuns,
                [&] {
                    const auto t0 = std::chrono::steady_clock::now();
                    decode();
                    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                },
                [&] { return torch.run_ms(); });
            m.seconds = ms.ours / 1000.0;
            m.ratio   = ms.ratio.median;
            vx_bench::print_throughput("  decode", vx_bench::counted_product_flop(decode), ms.ours, ms.peer, kThreads);
            vx_bench::print_thread_scaling(
                "  decode",
                [&](int t) {
                    return vx_bench::timed_ms(
                        [&] { ok = ok && !vae.decode(t, z, tiling, false, false, false, true).empty(); });
                },
                torch, torch_ready, kThreads);
            if (!m.direct) { // the second anchor: the torch decoder converted to OpenVINO
                const bool openvino = vx_bench::openvino_setup(torch, torch_ready);
                m.openvino          = vx_bench::paired_with_openvino(
                                 kRuns, [&] { return vx_bench::timed_ms(decode); }, torch, openvino)
                                 .ratio.median;
            }
        } else {
            m.seconds = vx_bench::median_ms(kRuns, decode) / 1000.0;
        }
        m.peak   = peak_ok ? vx_bench::status_mib("VmHWM") : -1.0;
        m.buffer = g_compute_buffer_mib;
        if (!ok) {
            std::fprintf(stderr, "%s decode failed\n", m.name);
            return 1;
        }
        std::printf("%-34s %7.3f s  peak RSS %7.1f MiB  compute buffer %7.1f MiB  peak - (RSS with weights + buffer): "
                    "%+.1f MiB\n",
                    m.name, m.seconds, m.peak, m.buffer, m.peak - (rss_weights + m.buffer));
    }

    if (!torch_ready) {
        std::printf("torch peer: %s\n", only_whole ? "not asked" : setup.empty() ? "not available" : setup.c_str());
        return 0;
    }
    std::vector<float> torch_out(raw.values().size());
    std::ifstream in(out_path, std::ios::binary);
    in.read(reinterpret_cast<char*>(torch_out.data()), std::streamsize(torch_out.size() * sizeof(float)));
    const bool read_ok = static_cast<bool>(in);
    std::remove(out_path.c_str());
    double max_diff = 0.0, peak = 0.0;
    for (size_t i = 0; i < torch_out.size(); i++) {
        max_diff = std::max(max_diff, std::fabs(double(raw.values()[i]) - double(torch_out[i])));
        peak     = std::max(peak, std::fabs(double(torch_out[i])));
    }
    std::printf("torch (float32, %d threads): peak RSS of the python process %.1f MiB\n", kThreads, torch_rss);
    if (read_ok) {
        std::printf("raw outputs: max |ours - torch| = %.3g (%.2g of the peak %.3g)\n", max_diff, max_diff / peak, peak);
    }
    for (const Mode& m : modes) {
        if (!m.tiled) {
            const double ratio = m.ratio;
            std::printf("ours/torch (%s): %.2f (goal <= 0.40: %s)\n", m.name, ratio, ratio <= 0.4 ? "met" : "MISSED");
        }
        if (m.openvino > 0.0) {
            std::printf("ours/OpenVINO (%s): %.2f\n", m.name, m.openvino);
        }
    }
    return 0; // the weights' buffer goes with the process, after the runner
}
