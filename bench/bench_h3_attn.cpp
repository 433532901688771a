// One ZoduRuv-U3 attention layer (8 heads of 128, model width 1024, packed
// query/key/value projection, per-head RMS norms, output projection) over
// 16k tokens on the CPU back-end, with the head-group budget at 2 GiB (all
// heads at once) and at 0.05 GiB (groups of 6 heads at 16k tokens). Prints
// the median ms and the peak resident memory of each budget, each timed in
// turns with the same layer (same weights, input and thread count) in torch
// (bench/bench_h3_attn.py, float32, torch's scaled_dot_product_attention), and the
// median ours/torch with its range. Our attention uses the flash-attention kernel. The machine's
// load average comes first: figures are only comparable within one run.
// Usage: bench_h3_attn [threads, 8] [tokens, 16384] [runs, 3]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_block_graph.h"
#include "bench_common.h"
#include "model/diffusion/minimax_h3/minimax_h3_attention.h"
#include "support/fixture_values.h"

namespace {

constexpr int64_t kHeads = 8, kHeadDim = 128, kDim = kHeads * kHeadDim;
const std::string kPrefix = "bench.h3.attn";

class AttentionGraph : public vx_bench::BlockGraph {
public:
    AttentionGraph(ggml_backend_t backend, MiniMaxH3::Attention& attn, const std::vector<float>& x, int64_t tokens)
        : BlockGraph(backend, true, 4096) {
        ggml_tensor* in = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, kDim, tokens);
        input(in, x.data());
        finish(attn.forward(&rc, in)); // [kDim, tokens]
    }
};

} // namespace

int main(int argc, char** argv) {
    const int threads    = vx_bench::count_arg(argc, argv, 1, 8);
    const int64_t tokens = vx_bench::count_arg(argc, argv, 2, 16384);
    const int runs       = vx_bench::count_arg(argc, argv, 3, 3);
    vx_bench::log_warnings_to_stderr();
    vx_bench::print_load("at start");
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    MiniMaxH3::Attention attn(kDim, kHeads, kHeadDim, 1e-5f, MiniMaxH3::LowRankShape{});
    ggml_context* params = ggml_init({ggml_tensor_overhead() * 64, nullptr, true});
    TensorStorageMap none;
    attn.init(params, none, kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    attn.get_param_tensors(tensors, kPrefix);
    ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(params, backend);
    for (const auto& [name, t] : tensors) {
        vx_bench::set_from_f32(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    const std::vector<float> x = vx_test::fixture_values("bench.h3.x", kDim * tokens, -1.0, 1.0);

    struct Budget {
        float gib;
        vx_bench::PairedMs ms;
        double             peak_mib = -1.0, mean_abs = 0.0;
    };
    std::vector<Budget> budgets = {{2.0f}, {0.05f}};
    std::printf("attention: %lld tokens, %lld heads of %lld, width %lld, %d threads, F32 weights\n",
                (long long)tokens, (long long)kHeads, (long long)kHeadDim, (long long)kDim, threads);
    // The peer makes the same weights and input from the same names; each budget is timed in turns with it.
    vx_bench::TorchPeer torch("bench_h3_attn.py", threads, {std::to_string(tokens)});
    const std::string   setup     = torch.ask("setup");
    double              torch_rss = 0.0, torch_abs = 0.0;
    const bool torch_ready = std::sscanf(setup.c_str(), "ready %lf %lf", &torch_rss, &torch_abs) == 2;
    for (Budget& b : budgets) {
        attn.chunk_budget = b.gib;
        const bool peak_ok = vx_bench::reset_peak_rss();
        AttentionGraph graph(backend, attn, x, tokens);
        if (!graph.ok()) {
            std::fprintf(stderr, "graph allocation failed\n");
            return 1;
        }
        char label[64];
        std::snprintf(label, sizeof label, "ours/torch (budget %.2f GiB)", b.gib);
        b.ms       = vx_bench::paired_with_peer(runs, [&] { graph.run(); }, torch, torch_ready, label);
        b.peak_mib = peak_ok ? vx_bench::status_mib("VmHWM") : -1.0;
        std::vector<float> y(static_cast<size_t>(ggml_nelements(graph.y)));
        ggml_backend_tensor_get(graph.y, y.data(), 0, ggml_nbytes(graph.y));
        for (float v : y) {
            b.mean_abs += std::fabs(v);
        }
        b.mean_abs /= static_cast<double>(y.size());
        std::printf("ours, budget %.2f GiB: %9.1f ms  peak RSS %8.1f MiB  mean |y| %.6f\n", b.gib, b.ms.ours,
                    b.peak_mib, b.mean_abs);
    }
    ggml_backend_buffer_free(weights);
    ggml_free(params);
    if (!torch_ready) {
        std::printf("torch peer: %s\n", setup.empty() ? "not available" : setup.c_str());
        return 0;
    }
    std::printf("torch (float32):               %9.1f ms  peak RSS %8.1f MiB  mean |y| %.6f\n",
                budgets[0].ms.peer, torch_rss, torch_abs);
    for (const Budget& b : budgets) {
        std::printf("ours/torch (budget %.2f GiB): %.2f median (goal <= 0.70: %s)\n", b.gib, b.ms.ratio.median,
                    b.ms.ratio.median <= 0.7 ? "met" : "MISSED");
    }
    vx_bench::print_load("at end");
    return 0;
}
