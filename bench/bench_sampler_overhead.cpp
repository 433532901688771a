// Host cost of the sampling loop around the model: µs per "euler_a" step on a
// [128, 128, 16, 1] latent with 8 threads, the model function handing back a
// copy of a fixed denoised estimate. Figures per sampler generator, for the
// noisy step (eta 1) and the deterministic one (eta 0), in turns with the same step
// written with torch tensors in bench/bench_sampler_overhead.py (8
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

// A whole run of kSteps steps timed in turns with the peer's run at the
// same eta (figures in ms a run).
vx_bench::PairedMs whole_run(const std::shared_ptr<RNG>& rng, float eta, vx_bench::TorchPeer& torch, bool torch_ready,
                             const char* label) {
    vx::Tensor<float> den = vx::Tensor<float>::full(kLatent, 0.25f);
    vx::Tensor<float> x   = vx::Tensor<float>::full(kLatent, 3.0f);
    SampleModelFunction model = [&den](const vx::Tensor<float>&, float, int) {
        vx::guidance::GuiderOutput out;
        out.guided = den;
        return out;
    };
    const std::vector<float> sigmas = vx_bench::geometric_sigmas(kSteps, 14.6f, 0.5f);
    return vx_bench::paired_with_peer(
        kRuns,
        [&] { sample_k_diffusion(VX_SAMPLE_METHOD_EULER_A, model, x, sigmas, rng, eta, false, nullptr, nullptr); },
        torch, torch_ready, label, eta > 0.0f ? "run 1" : "run 0");
}

double us_per_step(double ms) { return ms * 1000.0 / kSteps; }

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
    // Peers on as many threads as ours and on one, each timed in turns with ours.
    vx_bench::TorchPeer torch("bench_sampler_overhead.py", kThreads, {std::to_string(kSteps)});
    const bool          torch_ready = torch.setup("setup");
    std::vector<vx_bench::PairedMs> noisy;
    for (const auto& [name, rng] : generators) {
        noisy.push_back(whole_run(rng, 1.0f, torch, torch_ready, (std::string("ours/torch, eta 1, ") + name).c_str()));
        std::printf("  eta 1, generator %-22s %9.1f us/step\n", name, us_per_step(noisy.back().ours));
    }
    const vx_bench::PairedMs plain = whole_run(generators[0].second, 0.0f, torch, torch_ready, "ours/torch, eta 0");
    std::printf("  eta 0 (no noise)                         %9.1f us/step\n", us_per_step(plain.ours));
    vx::parallel_detail::executor = nullptr;
    // For reference on a busy machine: the same on the calling thread alone.
    vx_bench::TorchPeer single_torch("bench_sampler_overhead.py", 1, {std::to_string(kSteps)});
    const bool          single_ready = single_torch.setup("setup");
    const vx_bench::PairedMs single_noisy =
        whole_run(generators[1].second, 1.0f, single_torch, single_ready, "ours/torch, 1 thread, eta 1");
    const vx_bench::PairedMs single_plain =
        whole_run(generators[0].second, 0.0f, single_torch, single_ready, "ours/torch, 1 thread, eta 0");
    std::printf("  1 thread: eta 1 (MT19937) %9.1f, eta 0 %9.1f us/step\n", us_per_step(single_noisy.ours),
                us_per_step(single_plain.ours));
    std::printf("goal: under 1000 us/step -> %s (%.1f us, default generator)\n",
                us_per_step(noisy[0].ours) < 1000.0 ? "met" : "missed", us_per_step(noisy[0].ours));
    if (noisy[0].peer <= 0.0 || plain.peer <= 0.0) {
        std::printf("torch: not available\n");
        return 0;
    }
    std::printf("  torch, eta 1 (torch.randn)          %9.1f us/step\n", us_per_step(noisy[0].peer));
    std::printf("  torch, eta 0                        %9.1f us/step\n", us_per_step(plain.peer));
    if (single_noisy.peer > 0.0 && single_plain.peer > 0.0) {
        std::printf("  torch 1 thread: eta 1 %9.1f, eta 0 %9.1f us/step (ours/torch %.2f, %.2f)\n",
                    us_per_step(single_noisy.peer), us_per_step(single_plain.peer), single_noisy.ratio.median,
                    single_plain.ratio.median);
    }
    std::printf("ours/torch eta 1: %.2f (Philox), %.2f (MT19937); eta 0: %.2f (medians); goal <= 1.0 -> %s\n",
                noisy[0].ratio.median, noisy[1].ratio.median, plain.ratio.median,
                noisy[0].ratio.median <= 1.0 ? "met" : "missed");
    return 0;
}
