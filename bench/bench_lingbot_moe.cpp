// The LingBot Video sparse mixture-of-experts feed-forward on the CPU
// back-end over 4,096 tokens at hidden width 512, with the routing of the
// released sparse blocks (128 experts of width 768 in 4 groups, the 2 best
// groups kept, 8 experts a token, one shared expert, scale 2.5, a choice
// bias) and F32 weights: ms per block, the ratio to a dense SwiGLU of width
// 8 x 768 (what the 8 chosen experts compute; expect at most 2x), and the
// torch 1.13 peer (bench/bench_lingbot_moe.py: float32, the same weights,
// input and thread count, a loop over the experts) in the same run.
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

double time_block(ggml_backend_t backend, UnaryBlock& block, const std::vector<float>& x, std::vector<float>* out) {
    vx_bench::TimedGraph g(backend);
    ggml_tensor*         xt = g.input(GGML_TYPE_F32, kHidden, kTokens, 1, x.data());
    return g.time(block.forward(&g.rc, xt), kRuns, out); // [kHidden, kTokens, 1]
}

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

    std::vector<float> out, dense_out;
    const double       moe_ms   = time_block(backend, moe, x, &out);
    const double       dense_ms = time_block(backend, dense, x, &dense_out);
    std::printf("ours: MoE block %.1f ms, dense SwiGLU of width %lld %.1f ms, MoE/dense %.2f (expect <= 2: %s)\n",
                moe_ms, (long long)(config.experts_per_tok * config.moe_intermediate_size), dense_ms,
                moe_ms / dense_ms, moe_ms / dense_ms <= 2.0 ? "met" : "missed");

    const vx_bench::PeerFigures torch = vx_bench::run_file_peer(
        "bench_lingbot_moe", "bench_lingbot_moe.py", std::to_string(threads) + " " + std::to_string(kRuns),
        [&](const std::string& path) {
            FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr) {
                return false;
            }
            vx_bench::write_weights(f, moe_params.tensors, 2);
            vx_bench::write_array(f, "x", {kHidden, kTokens}, x);
            vx_bench::write_array(f, "ours", {kHidden, kTokens}, out);
            return std::fclose(f) == 0;
        });
    if (torch.ok) {
        std::printf("ours/torch: %.2f (goal <= 0.70: %s)\n", moe_ms / torch.ms, moe_ms / torch.ms <= 0.70 ? "met" : "missed");
    }
    vx_bench::print_load("after");
    return 0;
}
