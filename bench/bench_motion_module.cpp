// One AnimateDiff motion module on the CPU back-end with 8 threads: 320
// channels, 8 heads of 40, 32 normalisation groups, a 32-row positional table,
// 16 frames of 64 x 64 (4,096 sequences of 16 frames), F16 linear weights.
// Prints the median ms per forward with flash attention on and off, then runs
// the same module in torch (float32, same weights and input, same thread
// count) through bench/bench_motion_module.py, and prints ours/torch and how
// far the outputs differ. An optional argument sets the thread count.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/diffusion/sd/animatediff.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

int               kThreads  = 8;
constexpr int     kRuns     = 5;
constexpr int64_t kChannels = 320;
constexpr int64_t kHeads    = 8;
constexpr int     kGroups   = 32;
constexpr int     kTable    = 32;
constexpr int64_t kFrames   = 16;
constexpr int64_t kSide     = 64;

struct MotionBench {
    std::mt19937                                           rng{20261217};
    vx_bench::RandomWeightBlock<AnimateDiff::MotionModule> weights;
    std::vector<float>                                     x;

    explicit MotionBench(ggml_backend_t backend)
        : weights(backend, rng,
                  [] { return std::make_shared<AnimateDiff::MotionModule>(kChannels, kHeads, kGroups, kTable); }) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        x.resize(static_cast<size_t>(kSide * kSide * kChannels * kFrames));
        for (float& e : x) {
            e = u(rng);
        }
    }

    // Ours in turns with the peer's runs.
    vx_bench::PairedMs time(ggml_backend_t backend, bool flash, std::vector<float>* out, vx_bench::TorchPeer& torch,
                            bool torch_ready, const char* label) {
        vx_bench::TimedGraph g(backend, flash);
        ggml_tensor* in = g.input(GGML_TYPE_F32, kSide, kSide, kChannels * kFrames, x.data());
        ggml_tensor* xt = ggml_reshape_4d(g.rc.ggml_ctx, in, kSide, kSide, kChannels, kFrames);
        return g.time_against(weights.block->forward(&g.rc, xt, kFrames), kRuns, out, torch, torch_ready, label);
    }

    void write(FILE* f) const {
        vx_bench::write_weights(f, weights.tensors, 2); // without "b."
        vx_bench::write_array(f, "x", {kSide, kSide, kChannels, kFrames}, x);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::atoi(argv[1]) > 0) {
        kThreads = std::atoi(argv[1]);
    }
    ggml_backend_t backend = vx_bench::cpu_backend(kThreads);
    if (backend == nullptr) {
        std::printf("no CPU back-end\n");
        return 1;
    }
    std::printf("motion module: %lld channels, %lld heads, %lld frames of %lldx%lld, F16 linear weights, "
                "%d threads, median of %d runs\n",
                (long long)kChannels, (long long)kHeads, (long long)kFrames, (long long)kSide, (long long)kSide,
                kThreads, kRuns);
    vx_bench::print_load_average();
    {
        MotionBench         bench(backend);
        vx_bench::TorchPeer torch("bench_motion_module.py", kThreads,
                                  {std::to_string(kHeads), std::to_string(kGroups)});
        const std::string   data        = vx_bench::peer_data_path("bench_motion_module");
        const bool          torch_ready =
            vx_bench::load_file_peer(torch, "bench_motion_module", [&](FILE* f) { bench.write(f); });
        std::vector<float>       plain_out, flash_out;
        const vx_bench::PairedMs plain = bench.time(backend, false, &plain_out, torch, torch_ready, "ours/torch");
        std::printf("ours, flash attention off: %8.1f ms\n", plain.ours);
        const vx_bench::PairedMs flash =
            bench.time(backend, true, &flash_out, torch, torch_ready, "ours with flash attention/torch");
        std::printf("ours, flash attention on:  %8.1f ms\n", flash.ours);
        vx_bench::print_peer_comparison(torch, plain, flash, data, {kSide, kSide, kChannels, kFrames}, plain_out,
                                        0.70);
    }
    vx_bench::print_load_average();
    ggml_backend_free(backend);
    return 0;
}
