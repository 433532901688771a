// The LLM vision tower on the CPU back-end.
// 1. Window tables of 8192 patches (a 128 x 64 patch grid, merge 2, windows
//    of 4 x 4 merged tokens): median ms to build the window partition and the
//    256 MiB additive mask into the runner's kept buffers, and the process's
//    peak resident size before and after the first build.
// 2. One Qwen2.5-VL-shaped vision block (width 1280, 16 heads of 80, RMS
//    norms, fused biased QKV, gated SiLU feed-forward 3420) over 1024 patches
//    (a 32 x 32 patch grid) with random F16 weights, the window mask of that
//    grid and the two-axis rotary table: median ms per forward, in turns with the same
//    block in torch (float32, same weights, input, positions and mask,
//    same thread count) through bench/bench_vision.py, and ours/torch with
//    how far the outputs differ.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/rope.h"
#include "model/te/llm_runner.h"
#include "model/te/llm_vision.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

constexpr int     kThreads = 4;
constexpr int     kRuns    = 5;
constexpr int32_t kMerge   = 2;
constexpr int64_t kWindow  = 4; // merged tokens: 112-pixel windows of 14-pixel patches

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void bench_window_tables() {
    constexpr int64_t grid_h = 128, grid_w = 64, n = grid_h * grid_w;
    std::vector<int32_t> index, inverse;
    std::vector<float>   mask;
    const double         before = peak_rss_mib();
    auto build = [&] {
        const auto sizes =
            LLM::LLMRunner::build_window_index(grid_h / kMerge, grid_w / kMerge, kWindow, kMerge, index, inverse);
        LLM::LLMRunner::build_window_mask(sizes, n, mask);
    };
    build();
    const double after = peak_rss_mib();
    const double ms    = vx_bench::median_ms(11, build);
    std::printf("window tables, %lld patches (mask %.0f MiB): %.1f ms per build into the kept buffers; "
                "peak RSS %.0f MiB before the first build, %.0f MiB after\n",
                (long long)n, double(n * n * 4) / (1 << 20), ms, before, after);
}

struct VisionBlockBench {
    static constexpr int64_t kHidden = 1280, kInter = 3420, kGrid = 32, kPatches = kGrid * kGrid;
    static constexpr int32_t kHeads  = 16;

    ggml_backend_t                                 backend;
    std::mt19937                                   rng{20261217};
    vx_bench::RandomWeightBlock<LLM::VisionBlock>  weights;
    std::shared_ptr<LLM::VisionBlock>              block;
    std::vector<float>                             x, pe, mask, positions;

    explicit VisionBlockBench(ggml_backend_t backend)
        : backend(backend), weights(backend, rng, [] {
              return std::make_shared<LLM::VisionBlock>(false, LLM::LLMVisionArch::QWEN2_5_VL, kHidden, kInter,
                                                        kHeads, 1e-6f);
          }),
          block(weights.block) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        x.resize(static_cast<size_t>(kHidden * kPatches));
        for (float& e : x) {
            e = u(rng);
        }
        // The tables of the image graph: window order throughout.
        std::vector<int32_t> index, inverse;
        const auto sizes = LLM::LLMRunner::build_window_index(kGrid / kMerge, kGrid / kMerge, kWindow, kMerge, index,
                                                              inverse);
        LLM::LLMRunner::build_window_mask(sizes, kPatches, mask);
        const int head_dim = static_cast<int>(kHidden / kHeads);
        pe = Rope::gen_qwen2vl_pe(kGrid, kGrid, kMerge, std::vector<int>(inverse.begin(), inverse.end()), 10000,
                                  {head_dim / 2, head_dim / 2});
        // (row, column) of every slot, for the peer.
        positions.resize(static_cast<size_t>(2 * kPatches));
        int64_t k = 0;
        for (int64_t r = 0; r < kGrid; r += kMerge) {
            for (int64_t c = 0; c < kGrid; c += kMerge) {
                for (int64_t iy = 0; iy < kMerge; ++iy) {
                    for (int64_t ix = 0; ix < kMerge; ++ix, ++k) {
                        const int64_t slot = int64_t{inverse[k / (kMerge * kMerge)]} * kMerge * kMerge +
                                             k % (kMerge * kMerge);
                        positions[2 * slot]     = float(r + iy);
                        positions[2 * slot + 1] = float(c + ix);
                    }
                }
            }
        }
    }
    // Forwards in turns with the peer's runs, and the output of our last run.
    vx_bench::PairedMs time(bool flash, std::vector<float>* out, vx_bench::TorchPeer& torch, bool torch_ready,
                            const char* label) {
        vx_bench::TimedGraph g(backend, flash);
        const int64_t        half = kHidden / kHeads / 2;
        ggml_tensor*         xt   = g.input(GGML_TYPE_F32, kHidden, kPatches, 1, x.data());
        ggml_tensor*         pt   = g.input(GGML_TYPE_F32, 2, 2, half * kPatches, pe.data());
        ggml_tensor*         mt   = g.input(GGML_TYPE_F32, kPatches, kPatches, 1, mask.data());
        pt                        = ggml_reshape_4d(g.rc.ggml_ctx, pt, 2, 2, half, kPatches);
        return g.time_against(block->forward(&g.rc, xt, pt, mt), kRuns, out, torch, torch_ready, label);
    }

    void write(FILE* f) const {
        vx_bench::write_weights(f, weights.tensors, 2); // without "b."
        vx_bench::write_array(f, "x", {kHidden, kPatches}, x);
        vx_bench::write_array(f, "pos", {2, kPatches}, positions);
        vx_bench::write_array(f, "mask", {kPatches, kPatches}, mask);
    }
};

} // namespace

int main() {
    std::printf("LLM vision: window tables, and one Qwen2.5-VL vision block over %lld patches (F16 weights), "
                "%d threads\n",
                (long long)VisionBlockBench::kPatches, kThreads);
    vx_bench::print_load_average();
    bench_window_tables();

    ggml_backend_t     backend = vx_bench::cpu_backend(kThreads);
    VisionBlockBench   bench(backend);
    vx_bench::TorchPeer torch("bench_vision.py", kThreads);
    const bool          torch_ready =
        vx_bench::load_file_peer(torch, "bench_vision", [&](FILE* f) { bench.write(f); });
    std::vector<float>       out, out_flash;
    const vx_bench::PairedMs flash =
        bench.time(true, &out_flash, torch, torch_ready, "ours with flash attention/torch");
    const vx_bench::PairedMs plain = bench.time(false, &out, torch, torch_ready, "ours/torch");
    std::printf("ours, one block:      %8.1f ms per %lld patches (median of %d); with flash attention %.1f ms\n",
                plain.ours, (long long)VisionBlockBench::kPatches, std::max(kRuns, vx_bench::kMinPairedRuns),
                flash.ours);
    vx_bench::print_peer_comparison(torch, plain, flash, vx_bench::peer_data_path("bench_vision"),
                                    {VisionBlockBench::kHidden, VisionBlockBench::kPatches}, out, 0.70);
    vx_bench::print_load_average();
    return 0;
}
