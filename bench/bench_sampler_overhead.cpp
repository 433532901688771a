// Host cost of the sampling loop around the model: µs per "euler_a" step on a
// [128, 128, 16, 1] latent with 8 threads, the model function handing back a
// copy of a fixed denoised estimate. Figures per sampler generator, for the
// noisy step (eta 1) and the deterministic one (eta 0), next to the same step
// written with torch 1.13 tensors in bench/bench_sampler_overhead.py (8
// threads, torch.randn noise), with ours/torch; then both on one thread, which
// shows more on a machine that other work keeps busy.
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/tensor.h"
#include "runtime/denoiser_samplers.h"
#include "runtime/rng_mt19937.h"
#include "runtime/rng_philox.h"

#include "bench_common.h"

namespace {

constexpr int kThreads = 8;
constexpr int kSteps   = 10;
constexpr int kRuns    = 9;
const vx::TensorShape kLatent = {128, 128, 16, 1};

// Median µs per step of a whole run of kSteps steps.
double us_per_step(const std::shared_ptr<RNG>& rng, float eta) {
    vx::Tensor<float> den = vx::Tensor<float>::full(kLatent, 0.25f);
    vx::Tensor<float> x   = vx::Tensor<float>::full(kLatent, 3.0f);
    SampleModelFunction model = [&den](const vx::Tensor<float>&, float, int) {
        vx::guidance::GuiderOutput out;
        out.guided = den;
        return out;
    };
    const std::vector<float> sigmas = vx_bench::geometric_sigmas(kSteps, 14.6f, 0.5f);
    const double ms = vx_bench::median_ms(kRuns, [&] {
        sample_k_diffusion(EULER_A_SAMPLE_METHOD, model, x, sigmas, rng, eta, false, nullptr, nullptr);
    });
    return ms * 1000.0 / kSteps;
}

} // namespace

int main() {
    vx::ParallelExecutor pool(kThreads);
    vx::parallel_detail::executor = &pool;

    const std::vector<std::pair<const char*, std::shared_ptr<RNG>>> generators = {
        {"cuda (Philox4x32-10)", std::make_shared<PhiloxRNG>(42)},
        {"cpu (MT19937)", std::make_shared<MT19937RNG>(42)},
    };
    std::printf("euler_a step, latent [128, 128, 16, 1], %d threads, median of %d runs of %d steps\n", kThreads,
                kRuns, kSteps);
    std::vector<double> noisy;
    for (const auto& [name, rng] : generators) {
        noisy.push_back(us_per_step(rng, 1.0f));
        std::printf("  eta 1, generator %-22s %9.1f us/step\n", name, noisy.back());
    }
    const double plain = us_per_step(generators[0].second, 0.0f);
    std::printf("  eta 0 (no noise)                         %9.1f us/step\n", plain);
    vx::parallel_detail::executor = nullptr;
    // For reference on a busy machine: the same on the calling thread alone.
    const double single_noisy = us_per_step(generators[1].second, 1.0f);
    const double single_plain = us_per_step(generators[0].second, 0.0f);
    std::printf("  1 thread: eta 1 (MT19937) %9.1f, eta 0 %9.1f us/step\n", single_noisy, single_plain);

    const std::string line = vx_bench::run_python_peer(
        "bench_sampler_overhead.py", std::to_string(kThreads) + " " + std::to_string(kSteps) + " " + std::to_string(kRuns));
    double torch_noisy = 0.0, torch_plain = 0.0;
    if (std::sscanf(line.c_str(), "%lf %lf", &torch_noisy, &torch_plain) != 2 || torch_noisy <= 0.0) {
        std::printf("torch: not available\n");
        return 0;
    }
    std::printf("  torch 1.13, eta 1 (torch.randn)          %9.1f us/step\n", torch_noisy);
    std::printf("  torch 1.13, eta 0                        %9.1f us/step\n", torch_plain);
    const std::string single = vx_bench::run_python_peer(
        "bench_sampler_overhead.py", "1 " + std::to_string(kSteps) + " " + std::to_string(kRuns));
    double torch_single_noisy = 0.0, torch_single_plain = 0.0;
    if (std::sscanf(single.c_str(), "%lf %lf", &torch_single_noisy, &torch_single_plain) == 2) {
        std::printf("  torch 1 thread: eta 1 %9.1f, eta 0 %9.1f us/step (ours/torch %.2f, %.2f)\n",
                    torch_single_noisy, torch_single_plain, single_noisy / torch_single_noisy,
                    single_plain / torch_single_plain);
    }
    std::printf("goal: under 1000 us/step -> %s (%.1f us, default generator)\n",
                noisy[0] < 1000.0 ? "met" : "missed", noisy[0]);
    std::printf("ours/torch eta 1: %.2f (Philox), %.2f (MT19937); eta 0: %.2f; goal <= 1.0 -> %s\n",
                noisy[0] / torch_noisy, noisy[1] / torch_noisy, plain / torch_plain,
                noisy[0] / torch_noisy <= 1.0 ? "met" : "missed");
    return 0;
}
