// An SD 1.5-shaped ControlNet (320 channels, levels x1 x2 x4 x4, two residual
// blocks a level, 8 heads, 77 x 768 context; F16 weights, random values) on
// the CPU back-end with 8 threads over a 64x64 latent and its 512x512 control
// image. Prints the median seconds of the first step of a sampling run (the
// hint encoder runs) and of the later steps (the encoded hint comes from the
// runner cache); the first steps are timed in turns with the same network
// (same weights and inputs) in torch (bench/bench_controlnet.py), and
// the median ours/torch for the full forward is printed with its range and
// how far the outputs differ. The machine's load average
// comes first: the figures are only comparable within one run.
// Usage: bench_controlnet [runs, 3] [later steps per run, 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/diffusion/control.h"
#include "support/test_residency_manager.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

constexpr int     kThreads  = 8;
constexpr int64_t kSide     = 64;
constexpr int64_t kContext  = 768;
constexpr int64_t kContextL = 77;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<float> uniform(std::mt19937& rng, size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float>                    v(n);
    for (float& e : v) {
        e = u(rng);
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    const int runs  = vx_bench::count_arg(argc, argv, 1, 3);
    const int later = vx_bench::count_arg(argc, argv, 2, 3);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_backend_cpu_init();
    if (backend == nullptr) {
        std::printf("no CPU back-end\n");
        return 1;
    }
    vx_backend_cpu_set_n_threads(backend, kThreads);
    std::printf("controlnet: SD 1.5 shape, latent %lldx%lld, control image %lldx%lld, context %lldx%lld, F16 weights, "
                "%d threads, %d runs of 1 + %d steps\n",
                (long long)kSide, (long long)kSide, (long long)(8 * kSide), (long long)(8 * kSide),
                (long long)kContextL, (long long)kContext, kThreads, runs, later);
    vx_bench::print_load_average();

    auto manager       = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented = false;
    ControlNetBlock        shape(ControlNetConfig::for_version(VERSION_SD1, {}));
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "cn");
    // Ends before the back-end it runs on.
    auto net = std::make_unique<ControlNet>(backend, catalogue, VERSION_SD1, "cn", manager);
    const vx_bench::ResidentWeights placed = vx_bench::resident_weights(*net, *manager, backend);
    const auto&                     tensors = placed.tensors; // the peer's data file names them
    std::mt19937 rng(20261217);
    vx_bench::fill_random_weights(tensors, rng);

    const vx::Tensor<float> x({kSide, kSide, 4, 1}, uniform(rng, kSide * kSide * 4, -1, 1));
    const vx::Tensor<float> hint({8 * kSide, 8 * kSide, 3, 1}, uniform(rng, 64 * kSide * kSide * 3, 0, 1));
    const vx::Tensor<float> timesteps({1}, {500.0f});
    const vx::Tensor<float> context({kContext, kContextL, 1}, uniform(rng, kContext * kContextL, -1, 1));

    // The peer reads the weights and inputs; our outputs go to it after the timing.
    vx_bench::TorchPeer torch("bench_controlnet.py", kThreads);
    const bool          torch_ready = vx_bench::load_file_peer(torch, "bench_controlnet", [&](FILE* f) {
        vx_bench::write_weights(f, tensors, 3); // without "cn."
        vx_bench::write_array(f, "x", {kSide, kSide, 4, 1}, x.values());
        vx_bench::write_array(f, "hint", {8 * kSide, 8 * kSide, 3, 1}, hint.values());
        vx_bench::write_array(f, "context", {kContext, kContextL, 1}, context.values());
    });

    // One run of ours: a first step (hint encoded), timed against one torch
    // forward, then `later` steps (hint cached), timed apart; the warm-up's
    // later steps are not counted.
    std::vector<double>            later_s;
    std::vector<vx::Tensor<float>> outputs;
    bool                           ok     = true;
    bool                           warmed = false;
    const vx_bench::PairedMs       ms     = vx_bench::paired_median_ms(
        runs,
        [&] {
            if (!ok) {
                return 0.0;
            }
            net->reset_controls();
            auto         t0       = Clock::now();
            auto         out      = net->compute(kThreads, x, hint, timesteps, context, {});
            const double first_ms = seconds_since(t0) * 1000.0;
            ok                    = out.has_value();
            for (int s = 0; s < later && ok; ++s) {
                t0         = Clock::now();
                auto again = net->compute(kThreads, x, hint, timesteps, context, {});
                ok         = again.has_value();
                if (warmed) {
                    later_s.push_back(seconds_since(t0));
                }
            }
            warmed = true;
            if (ok) {
                outputs = std::move(*out);
            }
            return first_ms;
        },
        [&] { return torch_ready ? torch.run_ms() : -1.0; }, "ours/torch, full forward");
    net->runner_end();
    if (!ok) {
        std::printf("ours: compute failed\n");
        return 1;
    }
    const double step = vx_bench::median(later_s);
    std::printf("ours, first step (hint encoded):   %7.3f s\n", ms.ours / 1000.0);
    std::printf("ours, later steps (hint cached):   %7.3f s\n", step);
    if (ms.peer > 0.0) {
        std::vector<float> ours;
        for (const auto& o : outputs) {
            ours.insert(ours.end(), o.values().begin(), o.values().end());
        }
        const std::string diff = vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_controlnet"),
                                                            {static_cast<int64_t>(ours.size())}, ours);
        std::printf("torch (float32): %7.3f s  (%s)\n", ms.peer / 1000.0, diff.c_str());
        std::printf("ours/torch, full forward: %.2f median (goal <= 0.70: %s)\n", ms.ratio.median,
                    ms.ratio.median <= 0.70 ? "met" : "missed");
        std::printf("ours later step/torch:    %.2f\n", step * 1000.0 / ms.peer);
    } else {
        std::printf("torch: not available\n");
    }
    net.reset();
    ggml_backend_buffer_free(placed.buffer);
    ggml_backend_free(backend);
    return 0;
}
