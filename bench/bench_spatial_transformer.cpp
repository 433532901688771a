// One SD 1.x-like spatial transformer stage on the CPU back-end with 8
// threads: 320 channels projected by 1x1 convolutions to 8 heads of 40, one
// transformer block over 4,096 tokens (64 x 64) with a 77 x 768 context, F16
// weights. Prints the median ms per forward with flash attention on and off,
// each timed in turns with the same block in torch (float32, same
// weights and input, same thread count) through
// bench/bench_spatial_transformer.py, the median ours/torch with its range
// and how far the outputs differ.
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

    // Forwards in turns with the peer's runs, the output of our last run and
    // whether the graph holds a flash-attention node.
    vx_bench::PairedMs time(bool flash, std::vector<float>* out, bool* flash_built, vx_bench::TorchPeer& torch,
                            bool torch_ready, const char* label) {
        vx_bench::TimedGraph     g(backend, flash, 2048);
        ggml_tensor*             xt = g.input(GGML_TYPE_F32, kSide, kSide, kChannels, x.data());
        ggml_tensor*             ct = g.input(GGML_TYPE_F32, kContext, kContextL, 1, context.data());
        const vx_bench::PairedMs ms =
            g.time_against(block->forward(&g.rc, xt, ct), kRuns, out, torch, torch_ready, label);
        *flash_built = false;
        for (int i = 0; i < ggml_graph_n_nodes(g.rc.graph); ++i) {
            *flash_built |= ggml_graph_node(g.rc.graph, i)->op == GGML_OP_FLASH_ATTN_EXT;
        }
        return ms;
    }

    // Every weight as the graph uses it, the input and the context, for the torch script.
    void write(FILE* f) const {
        for (const auto& [name, t] : tensors) {
            vx_bench::write_array(f, name.substr(3), vx_bench::extents(t), vx_bench::tensor_f32(t)); // without "st."
        }
        vx_bench::write_array(f, "x", {kSide, kSide, kChannels, 1}, x);
        vx_bench::write_array(f, "context", {kContext, kContextL, 1}, context);
    }
};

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

    {
        Stage               stage(backend);
        vx_bench::TorchPeer torch("bench_spatial_transformer.py", kThreads, {std::to_string(kHeads)});
        const bool          torch_ready = vx_bench::load_file_peer(
            torch, "bench_spatial_transformer", [&](FILE* f) { stage.write(f); });
        std::vector<float>       flash_out, plain_out;
        bool                     built = false;
        const vx_bench::PairedMs flash =
            stage.time(true, &flash_out, &built, torch, torch_ready, "ours with flash attention/torch");
        std::printf("ours, flash attention on:  %8.1f ms%s\n", flash.ours, built ? "" : " (flash node not built)");
        const vx_bench::PairedMs plain = stage.time(false, &plain_out, &built, torch, torch_ready, "ours/torch");
        std::printf("ours, flash attention off: %8.1f ms\n", plain.ours);
        vx_bench::print_peer_comparison(torch, plain, flash, vx_bench::peer_data_path("bench_spatial_transformer"),
                                        {kSide, kSide, kChannels, 1}, flash_out, 0.70);
    }
    ggml_backend_free(backend);
    return 0;
}
