// Random generators and the Brownian-tree noise sampler on one thread:
// million normal values per second of each generator for one request of 4M
// values, the MT19937 generator (torch's CPU stream) next to torch.randn of the
// same count in torch 1.13 through bench/bench_rng.py, with ours/torch; then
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
    double mt_ms = 0.0;
    for (const Generator& g : kGenerators) {
        std::shared_ptr<RNG> rng = g.make();
        rng->manual_seed(42);
        const double ms = vx_bench::median_ms(kRuns, [&] { rng->randn(kCount); });
        std::printf("  %-28s %8.2f ms  %8.1f M/s\n", g.name, ms, kCount / ms / 1e3);
        mt_ms = ms; // the last one is the torch-compatible generator
    }
    double torch_ms = 0.0;
    const std::string line =
        vx_bench::run_python_peer("bench_rng.py", std::to_string(kCount) + " " + std::to_string(kRuns));
    if (std::sscanf(line.c_str(), "%lf", &torch_ms) != 1 || torch_ms <= 0.0) {
        std::printf("torch: not available\n");
    } else {
        std::printf("  %-28s %8.2f ms  %8.1f M/s\n", "torch.randn (torch 1.13)", torch_ms, kCount / torch_ms / 1e3);
        std::printf("ours/torch (time, cpu): %.2f  goal <= 1.2 -> %s\n", mt_ms / torch_ms,
                    mt_ms / torch_ms <= 1.2 ? "met" : "missed");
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
