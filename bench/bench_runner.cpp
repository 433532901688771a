// Graph runner figures:
// - the engine's fixed cost: µs per run of a 1-node graph (x * 2 over 16
//   values) through GGMLRunner::compute on the CPU, repeated 1,000 times
//   (the median of five such batches);
// - a 5-layer cut-marked MLP on a simulated GPU (a GPU-type device computing
//   on the CPU) with the bookkeeping residency manager: ms per run whole (ample
//   device memory) and in 5 segments (device memory for about two layers),
//   with the segment, prefetch and eviction counts and whether both outputs
//   are bit-identical.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/execution/graph_runner/mlp_runner.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/simulated_device.h"
#include "support/test_residency_manager.h"

#include "bench_common.h"

namespace {

using vx_bench::median;

using Clock = std::chrono::steady_clock;

class ScaleRunner : public GGMLRunner {
public:
    explicit ScaleRunner(ggml_backend_t backend) : GGMLRunner(backend, nullptr) {}
    std::string get_desc() override { return "scale"; }

    std::optional<vx::Tensor<float>> run(const vx::Tensor<float>& x) {
        return compute(
            [&] {
                ggml_cgraph* gf = new_graph_custom(8);
                ggml_build_forward_expand(gf, ggml_scale(compute_ctx, make_optional_input(x), 2.0f));
                return gf;
            },
            1);
    }
};

// Median over batches of the mean time of one run (the machine may be busy).
double one_node_us_per_run(ggml_backend_t cpu, int runs, int batches) {
    ScaleRunner runner(cpu);
    vx::Tensor<float> x({16}, std::vector<float>(16, 1.5f));
    auto out = runner.run(x);
    if (!out || out->values() != std::vector<float>(16, 3.0f)) {
        std::fprintf(stderr, "1-node run gave a wrong result\n");
        return -1.0;
    }
    std::vector<double> batch_us;
    for (int b = 0; b < batches; ++b) {
        const auto start = Clock::now();
        for (int i = 0; i < runs; ++i) {
            if (!runner.run(x)) {
                std::fprintf(stderr, "1-node run failed\n");
                return -1.0;
            }
        }
        batch_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs);
    }
    return median(batch_us);
}

struct MlpFigures {
    double ms_per_run = 0.0;
    uint64_t segments = 0;
    size_t prefetches = 0;
    size_t evictions  = 0;
    vx::Tensor<float> output;
};

constexpr int64_t kWidth  = 1024;
constexpr int kLayers     = 5;
constexpr int64_t kTokens = 64;

MlpFigures run_mlp(ggml_backend_t gpu, bool tight, int runs) {
    auto manager                     = std::make_shared<vx_test::TestResidencyManager>();
    std::shared_ptr<vx::ExecutionEngine> engine = manager->execution_engine();
    manager->segmented               = true;
    manager->prefetch                = true;
    manager->ensure_capacity_handler = [&](const DeviceMemoryRequest& request, const std::vector<ggml_tensor*>& tensors,
                                           const std::vector<std::vector<ggml_tensor*>>& segments,
                                           const std::vector<ggml_tensor*>& protect) {
        return engine->ensure_capacity(*manager, request, tensors, segments, protect);
    };

    MlpFigures figures;
    {
        mlp::MlpRunner runner(gpu, manager, kWidth, kLayers, gpu);
        for (ggml_tensor* w : runner.weights()) {
            manager->register_param(w, gpu);
        }
        const uint64_t layer_bytes = ggml_nbytes(runner.layers()[0].w) + ggml_nbytes(runner.layers()[0].b);
        manager->set_device_capacity(gpu, tight ? 2 * layer_bytes + (uint64_t(4) << 20) : uint64_t(1) << 34);

        const vx::Tensor<float> x = runner.input(kTokens);
        auto out                  = runner.forward(x, 4); // warm-up
        if (!out) {
            std::fprintf(stderr, "MLP run failed\n");
            return figures;
        }
        manager->clear_calls();
        std::vector<double> run_ms;
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            out              = runner.forward(x, 4);
            run_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!out) {
                std::fprintf(stderr, "MLP run failed\n");
                return figures;
            }
        }
        figures.ms_per_run = median(run_ms);
        figures.segments   = runner.session_->segment_count_;
        figures.prefetches = manager->call_count("submit_prefetched_params") / runs;
        figures.evictions  = manager->call_count("evict_compute_backend_block") / runs;
        figures.output     = std::move(*out);
    }
    engine.reset();
    return figures;
}

} // namespace

int main() {
    ggml_backend_t cpu = vx_backend_cpu_init();
    const int runs     = 1000;
    const double us    = one_node_us_per_run(cpu, runs, 5);
    std::printf("1-node graph through GGMLRunner::compute on the CPU: %.1f us per run "
                "(median of 5 x %d runs; goal < 100 us)\n",
                us, runs);

    vx_test::SimulatedDeviceConfig config;
    config.name          = "BenchGpu0";
    config.async         = true;
    ggml_backend_t gpu   = ggml_backend_dev_init(vx_test::make_simulated_device(config), nullptr);
    vx_test::set_simulated_threads(gpu, 4);

    const int mlp_runs     = 20;
    const MlpFigures whole = run_mlp(gpu, false, mlp_runs);
    const MlpFigures cut   = run_mlp(gpu, true, mlp_runs);
    const bool identical   = whole.output.shape() == cut.output.shape() && whole.output.values() == cut.output.values();
    std::printf("MLP %d layers x %lld wide, %lld tokens, simulated GPU (median of %d runs each):\n", kLayers,
                static_cast<long long>(kWidth), static_cast<long long>(kTokens), mlp_runs);
    std::printf("  whole:     %8.2f ms per run (%llu segment)\n", whole.ms_per_run,
                static_cast<unsigned long long>(whole.segments));
    std::printf("  segmented: %8.2f ms per run (%llu segments, %zu prefetches, %zu evictions per run)\n",
                cut.ms_per_run, static_cast<unsigned long long>(cut.segments), cut.prefetches, cut.evictions);
    std::printf("  outputs bit-identical: %s\n", identical ? "yes" : "no");

    ggml_backend_free(gpu);
    ggml_backend_free(cpu);
    return 0;
}
