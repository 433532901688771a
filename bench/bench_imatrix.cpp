// Cost of importance-matrix collection: 100 computations of a 4096 x 4096
// F16 weight times 1024 tokens of F32 activations on the CPU back-end
// (8 threads), without and with the collector's evaluation callback; the
// overhead in percent (goal: under 10%).
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_common.h"
#include "core/callbacks.h"
#include "ggml-alloc.h"
#include "runtime/imatrix.h"
#include "veltrix.h"

namespace {

// The timed loop runs this many graphs, and main divides by it again to report milliseconds per
// graph.
constexpr int kGraphs  = 100;
constexpr int kThreads = 8;

// Returns the seconds for kGraphs computations. The switch is set before the callback is fetched
// and before the warm-up, so all 101 computations of a call run in the same mode.
double run(bool collect) {
    if (collect) {
        vx_enable_imatrix_collection();
    } else {
        vx_disable_imatrix_collection();
    }
    ggml_backend_t backend  = vx_bench::cpu_backend(kThreads);
    // With no_alloc true the context holds only tensor and graph metadata; the data gets its
    // memory from ggml_backend_alloc_ctx_tensors, which must come after w, x and y exist. Eight
    // tensor slots leave room beyond those three.
    ggml_init_params params = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx       = ggml_init(params);
    ggml_tensor* w          = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4096, 4096);
    // main looks up the collector's entry by this exact name, so the two strings must stay equal.
    ggml_set_name(w, "model.diffusion_model.blocks.0.mlp.weight");
    ggml_tensor* x  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 1024);
    ggml_tensor* y  = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    // The fixed seed gives each run the same activations.
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> xv((size_t)ggml_nelements(x));
    for (float& v : xv) {
        v = normal(rng);
    }
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
    // 0x2000 as a half float is 2^-7 = 0.0078125, so all weights are equal, finite and non-zero.
    std::vector<uint16_t> wv((size_t)ggml_nelements(w), 0x2000);
    ggml_backend_tensor_set(w, wv.data(), 0, ggml_nbytes(w));
    ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 64, false, false);
    ggml_backend_sched_set_eval_callback(sched, vx_get_backend_eval_callback(), vx_get_backend_eval_callback_data());
    ggml_backend_sched_graph_compute(sched, gf); // warm-up (allocates)
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kGraphs; i++) {
        ggml_backend_sched_graph_compute(sched, gf);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    vx_disable_imatrix_collection();
    return s;
}

} // namespace

int main() {
    const double plain   = run(false);
    const double collect = run(true);
    const double plain2  = run(false); // the machine's drift between runs
    // The faster plain run is the baseline, which can only raise the reported overhead: with plain
    // runs of 900 and 1000 ms and 980 ms collecting, it is 8.9%, not -2%.
    const double base    = std::min(plain, plain2);
    const IMatrixCollector& c = get_imatrix_collector();
    const auto found          = c.stats.find("model.diffusion_model.blocks.0.mlp.weight");
    std::printf("%d graphs of a 4096x4096 F16 product over 1024 tokens, %d threads:\n", kGraphs, kThreads);
    std::printf("  without collection %.1f ms per graph (runs: %.0f / %.0f ms)\n", base * 1e3 / kGraphs,
                plain * 1e3, plain2 * 1e3);
    std::printf("  with collection    %.1f ms per graph (%d calls recorded)\n", collect * 1e3 / kGraphs,
                found == c.stats.end() ? 0 : found->second.calls);
    // Negative when the collecting run was the faster one, which still counts as met; exactly 10.0
    // is a miss. The exit status is 0 either way.
    const double overhead = 100.0 * (collect - base) / base;
    std::printf("  overhead %.1f%% (goal under 10%%: %s)\n", overhead, overhead < 10.0 ? "met" : "MISSED");
    return 0;
}
