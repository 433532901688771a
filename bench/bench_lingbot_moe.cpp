// The LingBot Video sparse mixture-of-experts feed-forward on the CPU
// back-end over 4,096 tokens at hidden width 512, with the routing of the
// released sparse blocks (128 experts of width 768 in 4 groups, the 2 best
// groups kept, 8 experts a token, one shared expert, scale 2.5, a choice
// bias) and F32 weights: ms per block, the ratio to a dense SwiGLU of width
// 8 x 768 (what the 8 chosen experts compute; expect at most 2x), and the
// torch peer (bench/bench_lingbot_moe.py: float32, the same weights,
// input and thread count, a loop over the experts) timed in turns with ours.
// Usage: bench_lingbot_moe [threads, default 8]
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/diffusion/lingbot_video/lingbot_video_blocks.h"
#include "model/diffusion/lingbot_video/lingbot_video_moe.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

constexpr int     kRuns   = 3;
constexpr int64_t kTokens = 4096;
constexpr int64_t kHidden = 512;

// A block's F32 parameters under "b" in one back-end buffer, filled by
// fill_random_weights.
struct Params {
    ggml_context*                       ctx    = nullptr;
    ggml_backend_buffer_t               buffer = nullptr;
    std::map<std::string, ggml_tensor*> tensors;

    Params(GGMLBlock& block, const TensorStorageMap& catalogue, ggml_backend_t backend, std::mt19937& rng) {
        ctx = ggml_init({ggml_tensor_overhead() * 64, nullptr, true});
        block.init(ctx, catalogue, "b");
        block.get_param_tensors(tensors, "b");
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        vx_bench::fill_random_weights(tensors, rng);
    }
    ~Params() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
};

// The block's graph on x: ours alone, or in turns with a peer's runs.
struct BlockGraph {
    vx_bench::TimedGraph g;
    ggml_tensor*         y;
    BlockGraph(ggml_backend_t backend, UnaryBlock& block, const std::vector<float>& x) : g(backend) {
        ggml_tensor* xt = g.input(GGML_TYPE_F32, kHidden, kTokens, 1, x.data());
        y               = block.forward(&g.rc, xt); // [kHidden, kTokens, 1]
    }
};

} // namespace

int main(int argc, char** argv) {
    const int threads = vx_bench::count_arg(argc, argv, 1, 8);
    vx_bench::log_warnings_to_stderr();
    std::printf("LingBot Video sparse MoE block, %lld tokens at hidden %lld (F32 weights), %d threads\n",
                (long long)kTokens, (long long)kHidden, threads);
    vx_bench::print_load("before");
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    std::mt19937   rng(20261218);

    LingBotVideo::LingBotVideoConfig config;
    config.hidden_size           = kHidden;
    config.experts               = 128;
    config.experts_per_tok       = 8;
    config.moe_intermediate_size = 768;
    config.n_shared_experts      = 1;
    config.n_group               = 4;
    config.topk_group            = 2;
    config.route_scale           = 2.5f;
    TensorStorageMap catalogue;
    const int64_t    bias_ne[1] = {config.experts};
    catalogue["b.router.e_score_correction_bias"] =
        TensorStorage("b.router.e_score_correction_bias", GGML_TYPE_F32, bias_ne, 1, 0);

    LingBotVideo::LingBotVideoSparseMoeBlock moe(config);
    LingBotVideo::LingBotVideoMLP            dense(kHidden, config.experts_per_tok * config.moe_intermediate_size);
    Params                                   moe_params(moe, catalogue, backend, rng);
    Params                                   dense_params(dense, {}, backend, rng);

    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float>                    x(size_t(kHidden * kTokens));
    for (float& e : x) {
        e = u(rng);
    }

    // The peer reads the MoE weights and input; our output goes to it after the timing.
    vx_bench::TorchPeer torch("bench_lingbot_moe.py", threads);
    const bool torch_ready = vx_bench::load_file_peer(torch, "bench_lingbot_moe", [&](FILE* f) {
        vx_bench::write_weights(f, moe_params.tensors, 2);
        vx_bench::write_array(f, "x", {kHidden, kTokens}, x);
    });

    std::vector<float>       out, dense_out;
    BlockGraph               moe_graph(backend, moe, x);
    const vx_bench::PairedMs ms = moe_graph.g.time_against(moe_graph.y, kRuns, &out, torch, torch_ready);
    BlockGraph               dense_graph(backend, dense, x);
    const double             dense_ms = dense_graph.g.time(dense_graph.y, kRuns, &dense_out);
    std::printf("ours: MoE block %.1f ms, dense SwiGLU of width %lld %.1f ms, MoE/dense %.2f (expect <= 2: %s)\n",
                ms.ours, (long long)(config.experts_per_tok * config.moe_intermediate_size), dense_ms,
                ms.ours / dense_ms, ms.ours / dense_ms <= 2.0 ? "met" : "missed");
    if (ms.peer > 0.0) {
        const std::string diff =
            vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_lingbot_moe"), {kHidden, kTokens}, out);
        std::printf("torch (float32): %.1f ms  (%s)\n", ms.peer, diff.c_str());
        std::printf("ours/torch: %.2f median (goal <= 0.70: %s)\n", ms.ratio.median,
                    ms.ratio.median <= 0.70 ? "met" : "missed");
    } else {
        std::printf("torch: not available\n");
    }
    vx_bench::print_load("after");
    return 0;
}
