// Random generators and the Brownian-tree noise sampler on one thread:
// million normal values per second of each generator for one request of 4M
// values, the MT19937 generator (torch's CPU stream) next to torch.randn of the
// same count in torch through bench/bench_rng.py, with ours/torch; then
// ms per step of the Brownian tree on a [128, 128, 16, 1] latent (one new path
// value per step, 24 tree levels) for each tree generator.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "runtime/noise_sampler.h"
#include "runtime/rng_mt19937.h"
#include "runtime/rng_philox.h"
#include "runtime/rng_std_default.h"

#include "bench_common.h"

namespace {

constexpr uint32_t kCount = 4u << 20;
constexpr int kRuns       = 9;

struct Generator {
    const char* name;
    std::function<std::shared_ptr<RNG>()> make;
};

const Generator kGenerators[] = {
    {"std_default (Lehmer, polar)", [] { return std::make_shared<STDDefaultRNG>(); }},
    {"cuda (Philox4x32-10)", [] { return std::make_shared<PhiloxRNG>(); }},
    {"cpu (MT19937)", [] { return std::make_shared<MT19937RNG>(); }},
};

} // namespace

int main() {
    std::printf("normal values, one request of %u, 1 thread, median of %d runs\n", kCount, kRuns);
    for (const Generator& g : kGenerators) {
        std::shared_ptr<RNG> rng = g.make();
        rng->manual_seed(42);
        const double ms = vx_bench::median_ms(kRuns, [&] { rng->randn(kCount); });
        std::printf("  %-28s %8.2f ms  %8.1f M/s\n", g.name, ms, kCount / ms / 1e3);
    }

    // The torch-compatible generator against torch.randn, timed in turns.
    vx_bench::TorchPeer torch("bench_rng.py", 1, {std::to_string(kCount)});
    const bool torch_ready = torch.setup("setup");
    auto mt = std::make_shared<MT19937RNG>();
    mt->manual_seed(42);
    const vx_bench::PairedMs ms = vx_bench::paired_with_peer(
        kRuns, [&] { mt->randn(kCount); }, torch, torch_ready, "ours/torch (time, cpu)");
    if (ms.peer <= 0.0) {
        std::printf("torch: not available\n");
    } else {
        std::printf("  %-28s %8.2f ms  %8.1f M/s\n", "cpu (MT19937), in turns", ms.ours, kCount / ms.ours / 1e3);
        std::printf("  %-28s %8.2f ms  %8.1f M/s\n", "torch.randn (torch)", ms.peer, kCount / ms.peer / 1e3);
        std::printf("median ratio %.2f, goal <= 1.2 -> %s\n", ms.ratio.median, ms.ratio.median <= 1.2 ? "met" : "missed");
    }

    // One step asks for the path at a new level; the level above is cached.
    const vx::Tensor<float> latent({128, 128, 16, 1});
    std::printf("Brownian tree step, latent [128, 128, 16, 1], median of %d steps\n", kRuns);
    for (const Generator& g : kGenerators) {
        BrownianTreeNoiseSampler tree(latent, 0.03, 14.6, std::make_shared<PhiloxRNG>(7), g.make());
        double sigma = 14.6;
        const double ms = vx_bench::median_ms(kRuns, [&] {
            const double next = sigma * 0.8;
            tree(sigma, next);
            sigma = next;
        });
        std::printf("  tree generator %-28s %8.2f ms\n", g.name, ms);
    }
    return 0;
}
