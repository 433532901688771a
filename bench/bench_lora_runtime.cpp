// Figures of run-time LoRA on the CPU back-end with 8 threads: one 4096 ->
// 4096 linear layer (F16 weight and bias) over 4,096 tokens with a rank-32
// LoRA pair (F16 factors). Prints the median ms per forward of the plain
// layer, the layer with the adapter applied while the graph is built, and the
// layer on weights the adapter was merged into beforehand, and the adapter's
// own output difference alone; the run-time to plain ratio (goal: at most
// 1.15) and the graph nodes the adapter adds.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/adapter/lora.h"

#include "bench_block_graph.h"
#include "bench_common.h"

namespace {

constexpr int     kThreads = 8;
constexpr int     kRuns    = 9;
constexpr int64_t K = 4096, N = 4096, T = 4096, R = 32;

ggml_backend_t cpu_backend() { return vx_bench::cpu_backend(kThreads); }

void fill(ggml_tensor* t, std::mt19937& rng, float scale) {
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float>              v(ggml_nelements(t));
    for (float& e : v) {
        e = d(rng);
    }
    vx_bench::set_from_f32(t, v);
}

// One built and allocated graph.
class Graph : public vx_bench::BlockGraph {
public:
    std::vector<double> ms;

    explicit Graph(const std::function<ggml_tensor*(GGMLRunnerContext*)>& build)
        : BlockGraph(cpu_backend(), false, 4096) {
        finish(build(&rc));
    }
    int  nodes() const { return ggml_graph_n_nodes(rc.graph); }
    void time_once() { ms.push_back(run()); }
};

} // namespace

int main() {
    std::mt19937 rng(7);
    ggml_context* wctx = ggml_init({ggml_tensor_overhead() * 16, nullptr, true});
    ggml_tensor* x      = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, K, T);
    ggml_tensor* w      = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, K, N);
    ggml_tensor* merged = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, K, N);
    ggml_tensor* b      = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, N);
    ggml_tensor* down   = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, K, R);
    ggml_tensor* up     = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, R, N);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(wctx, cpu_backend());
    fill(x, rng, 1.0f);
    fill(w, rng, 0.02f);
    fill(b, rng, 0.02f);
    fill(down, rng, 0.02f);
    fill(up, rng, 0.02f);

    // The adapter's tensors are handed over directly: no model file is involved.
    auto lora = std::make_shared<LoraModel>("bench", cpu_backend(), cpu_backend(), nullptr, 0, VERSION_COUNT);
    lora->lora_tensors["lora.layer.weight.lora_down"] = down;
    lora->lora_tensors["lora.layer.weight.lora_up"]   = up;
    MultiLoraAdapter adapter({lora});

    // The merged weight, computed once.
    {
        ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true});
        GGMLRunnerContext rc;
        rc.ggml_ctx     = ctx;
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_tensor* d  = lora->get_weight_diff("layer.weight", &rc, w, true);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_add(ctx, ggml_cast(ctx, w, GGML_TYPE_F32), d), merged));
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_backend()));
        ggml_gallocr_alloc_graph(alloc, gf);
        ggml_backend_graph_compute(cpu_backend(), gf);
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
    }

    Graph plain([&](GGMLRunnerContext* rc) { return ggml_ext_linear(rc, x, w, b); });
    Graph runtime([&](GGMLRunnerContext* rc) {
        return adapter.forward_with_lora(rc, x, w, b, "layer.", WeightAdapter::ForwardParams{});
    });
    Graph part([&](GGMLRunnerContext* rc) {
        return lora->get_out_diff(rc, x, w, WeightAdapter::ForwardParams{}, "layer.weight");
    });
    Graph on_merged([&](GGMLRunnerContext* rc) { return ggml_ext_linear(rc, x, merged, b); });

    // The forms take turns, so that a change of machine load meets all of them.
    Graph* forms[] = {&plain, &runtime, &on_merged, &part};
    for (Graph* g : forms) {
        g->run(); // warm-up
    }
    for (int round = 0; round < kRuns; ++round) {
        for (Graph* g : forms) {
            g->time_once();
        }
    }
    const double p = vx_bench::median(plain.ms), r = vx_bench::median(runtime.ms), m = vx_bench::median(on_merged.ms);

    std::printf("linear %lldx%lld, %lld tokens, LoRA rank %lld, F16 weights, %d threads, median of %d turns\n",
                (long long)K, (long long)N, (long long)T, (long long)R, kThreads, kRuns);
    std::printf("%-10s %10s %8s\n", "form", "ms", "nodes");
    std::printf("%-10s %10.2f %8d\n", "plain", p, plain.nodes());
    std::printf("%-10s %10.2f %8d\n", "runtime", r, runtime.nodes());
    std::printf("%-10s %10.2f %8d\n", "merged", m, on_merged.nodes());
    std::printf("%-10s %10.2f %8d\n", "adapter", vx_bench::median(part.ms), part.nodes());
    std::printf("runtime / plain = %.3f (goal <= 1.15), extra nodes = %d\n", r / p, runtime.nodes() - plain.nodes());
    lora.reset();
    ggml_backend_buffer_free(buffer);
    ggml_free(wctx);
    return 0;
}
