// ZoduRuv-U3 vocoder at its released widths on the CPU back-end: one second
// of stereo audio (40 latent frames a side, both sides in one graph, as the
// codec's decode runs them) from random weights (convolutions F16,
// transposed convolutions F32). Prints the median ms of one graph
// computation and the real-time factor, timed in turns with the same vocoder
// (same weights, input and thread count) in torch (float32,
// bench/bench_h3_vocoder.py), the median ours/torch with its range and how
// far the outputs differ. The load average comes first: figures are only comparable within
// one run.
// Usage: bench_h3_vocoder [runs, 1] [threads, 8] [frames, 40]
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "model/vae/minimax_h3/minimax_h3_audio_vocoder.h"

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 1);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    const int frames  = vx_bench::count_arg(argc, argv, 3, 40);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vx_bench::print_load_average();
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    MiniMaxH3::BigVGAN vocoder;
    ggml_context*      wctx = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    vocoder.init(wctx, {}, "decoder");
    std::map<std::string, ggml_tensor*> tensors;
    vocoder.get_param_tensors(tensors, "decoder");
    ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(wctx, backend);
    std::mt19937          rng(2026);
    vx_bench::fill_random_weights(tensors, rng);

    const vx::Tensor<float> x = vx_bench::random_tensor({frames, 2048, 2}, rng);
    vx_bench::TimedGraph    g(backend, false, 655360);
    ggml_context*           ctx = g.rc.ggml_ctx;
    static const float      one_value = 1.0f; // the graph constant of the activations
    ggml_set_name(g.input(GGML_TYPE_F32, 1, 1, 1, &one_value), VX_BUILD_IN_ONE);
    ggml_tensor*            in  = g.input(GGML_TYPE_F32, frames, 2048, 2, x.values().data());
    ggml_tensor*            y   = nullptr;
    for (int side = 0; side < 2; ++side) {
        ggml_tensor* s = ggml_cont(ctx, ggml_view_3d(ctx, in, frames, 2048, 1, in->nb[1], in->nb[2], side * in->nb[2]));
        ggml_tensor* w = vocoder.forward(&g.rc, s); // [800·F, 1, 1]
        y              = y == nullptr ? w : ggml_concat(ctx, y, w, 1);
    }
    // The peer reads the input and weights; our output goes to it after the timing.
    vx_bench::TorchPeer torch("bench_h3_vocoder.py", threads);
    const bool torch_ready = vx_bench::load_file_peer(torch, "bench_h3_vocoder", [&](FILE* f) {
        vx_bench::write_array(f, "input", {frames, 2048, 2}, x.values());
        vx_bench::write_weights(f, tensors, 8); // without "decoder."
    });
    std::vector<float>       ours;
    const vx_bench::PairedMs ms      = g.time_against(y, runs, &ours, torch, torch_ready);
    const double             seconds = frames / 40.0;
    ggml_backend_buffer_free(weights);
    ggml_free(wctx);
    std::printf("ZoduRuv-U3 vocoder (released widths, F16 convolutions), %d frames = %.2f s of stereo audio, "
                "%d threads, median of %d after a warm-up\n",
                frames, seconds, threads, std::max(runs, vx_bench::kMinPairedRuns));
    std::printf("ours: %.1f ms, real-time factor %.3f\n", ms.ours, ms.ours / 1000.0 / seconds);
    if (ms.peer <= 0.0) {
        std::printf("torch peer: not available\n");
        return 0;
    }
    const std::string diff =
        vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_h3_vocoder"), {800LL * frames, 2}, ours);
    std::printf("torch (float32, %d threads): %.1f ms, real-time factor %.3f; %s\n", threads, ms.peer,
                ms.peer / 1000.0 / seconds, diff.c_str());
    std::printf("ours/torch: %.2f median (goal <= 0.70: %s)\n", ms.ratio.median,
                ms.ratio.median <= 0.7 ? "met" : "missed");
    vx_bench::print_load_average();
    return 0;
}
