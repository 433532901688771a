// One SD 1.x-like spatial transformer stage on the CPU back-end with 8
// threads: 320 channels projected by 1x1 convolutions to 8 heads of 40, one
// transformer block over 4,096 tokens (64 x 64) with a 77 x 768 context, F16
// weights. Prints the median ms per forward with flash attention on and off,
// then runs the same block in torch 1.13 (float32, same weights and input,
// same thread count) through bench/bench_spatial_transformer.py, and prints
// ours/torch and how far the outputs differ.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/common/block.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

using vx_bench::median;

using Clock = std::chrono::steady_clock;

constexpr int     kThreads  = 8;
constexpr int     kRuns     = 7;
constexpr int64_t kChannels = 320;
constexpr int64_t kHeads    = 8;
constexpr int64_t kHeadDim  = 40;
constexpr int64_t kSide     = 64;
constexpr int64_t kContext  = 768;
constexpr int64_t kContextL = 77;

struct Stage {
    ggml_backend_t                      backend = nullptr;
    ggml_context*                       params  = nullptr;
    ggml_backend_buffer_t               buffer  = nullptr;
    std::shared_ptr<SpatialTransformer> block;
    std::map<std::string, ggml_tensor*> tensors;
    std::vector<float>                  x, context;

    explicit Stage(ggml_backend_t backend) : backend(backend) {
        SpatialTransformer shape(kChannels, kHeads, kHeadDim, 1, kContext, false);
        const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "st");
        params = ggml_init({ggml_tensor_overhead() * 256, nullptr, true});
        block  = std::make_shared<SpatialTransformer>(kChannels, kHeads, kHeadDim, 1, kContext, false);
        block->init(params, catalogue, "st");
        block->get_param_tensors(tensors, "st");
        buffer = ggml_backend_alloc_ctx_tensors(params, backend);

        std::mt19937                          rng(20240905);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        vx_bench::fill_random_weights(tensors, rng);
        x.resize(kSide * kSide * kChannels);
        context.resize(kContext * kContextL);
        for (float& e : x) {
            e = u(rng);
        }
        for (float& e : context) {
            e = u(rng);
        }
    }
    ~Stage() {
        ggml_backend_buffer_free(buffer);
        ggml_free(params);
    }

    // Median ms per forward and the output of the last run.
    double time(bool flash, std::vector<float>* out, bool* flash_built) {
        const size_t  nodes = 2048;
        ggml_context* ctx   = ggml_init({ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false),
                                         nullptr, true});
        GGMLRunnerContext rc;
        rc.backend            = backend;
        rc.ggml_ctx           = ctx;
        rc.graph              = ggml_new_graph_custom(ctx, nodes, false);
        rc.flash_attn_enabled = flash;
        ggml_tensor* xt       = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kSide, kSide, kChannels, 1);
        ggml_tensor* ct       = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kContext, kContextL, 1);
        ggml_set_input(xt);
        ggml_set_input(ct);
        ggml_tensor* y = block->forward(&rc, xt, ct);
        ggml_set_output(y);
        ggml_build_forward_expand(rc.graph, y);
        *flash_built = false;
        for (int i = 0; i < ggml_graph_n_nodes(rc.graph); ++i) {
            *flash_built |= ggml_graph_node(rc.graph, i)->op == GGML_OP_FLASH_ATTN_EXT;
        }

        ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        ggml_gallocr_alloc_graph(galloc, rc.graph);
        std::vector<double> ms;
        for (int r = 0; r <= kRuns; ++r) { // the first run warms up
            ggml_backend_tensor_set(xt, x.data(), 0, ggml_nbytes(xt));
            ggml_backend_tensor_set(ct, context.data(), 0, ggml_nbytes(ct));
            const auto t0 = Clock::now();
            ggml_backend_graph_compute(backend, rc.graph);
            if (r > 0) {
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        }
        *out = vx_bench::tensor_f32(y);
        ggml_gallocr_free(galloc);
        ggml_free(ctx);
        return median(ms);
    }

    // Every weight as the graph uses it, the input, the context and our output, for the torch script.
    bool write(const std::string& path, const std::vector<float>& ours) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            return false;
        }
        for (const auto& [name, t] : tensors) {
            vx_bench::write_array(f, name.substr(3), vx_bench::extents(t), vx_bench::tensor_f32(t)); // without "st."
        }
        vx_bench::write_array(f, "x", {kSide, kSide, kChannels, 1}, x);
        vx_bench::write_array(f, "context", {kContext, kContextL, 1}, context);
        vx_bench::write_array(f, "ours", {kSide, kSide, kChannels, 1}, ours);
        return std::fclose(f) == 0;
    }
};

// The torch script's output line: "<ms> <max abs diff> <max abs of torch's output>".
bool time_torch(const std::string& data, double* ms, double* diff, double* peak) {
    const std::string line = vx_bench::run_python_peer(
        "bench_spatial_transformer.py",
        data + " " + std::to_string(kThreads) + " " + std::to_string(kRuns) + " " + std::to_string(kHeads));
    return std::sscanf(line.c_str(), "%lf %lf %lf", ms, diff, peak) == 3;
}

} // namespace

int main() {
    ggml_backend_t backend = vx_backend_cpu_init();
    if (backend == nullptr) {
        std::printf("no CPU back-end\n");
        return 1;
    }
    vx_backend_cpu_set_n_threads(backend, kThreads);
    std::printf("spatial transformer: %lld channels, %lld heads x %lld, %lld tokens, context %lldx%lld, depth 1, "
                "F16 weights, %d threads, median of %d runs\n",
                (long long)kChannels, (long long)kHeads, (long long)kHeadDim, (long long)(kSide * kSide),
                (long long)kContextL, (long long)kContext, kThreads, kRuns);
    vx_bench::print_load_average();

    double flash_ms = 0.0, plain_ms = 0.0;
    {
        Stage              stage(backend);
        std::vector<float> flash_out, plain_out;
        bool               built = false;
        flash_ms                 = stage.time(true, &flash_out, &built);
        std::printf("ours, flash attention on:  %8.1f ms%s\n", flash_ms, built ? "" : " (flash node not built)");
        plain_ms = stage.time(false, &plain_out, &built);
        std::printf("ours, flash attention off: %8.1f ms\n", plain_ms);

        const std::string data = vx_bench::peer_data_path("bench_spatial_transformer");
        double torch_ms = 0.0, diff = 0.0, peak = 0.0;
        const bool torch_ok = stage.write(data, flash_out) && time_torch(data, &torch_ms, &diff, &peak);
        std::remove(data.c_str());
        if (!torch_ok) {
            std::printf("torch: not available\n");
        } else {
            std::printf("torch 1.13 (float32):      %8.1f ms  (outputs differ by at most %.2g, peak %.3g)\n",
                        torch_ms, diff, peak);
            std::printf("ours/torch flash on:  %.2f\n", flash_ms / torch_ms);
            std::printf("ours/torch flash off: %.2f\n", plain_ms / torch_ms);
            std::printf("goal: ours/torch <= 0.70 -> %s\n",
                        std::min(flash_ms, plain_ms) / torch_ms <= 0.70 ? "met" : "missed");
        }
    }
    ggml_backend_free(backend);
    return 0;
}
