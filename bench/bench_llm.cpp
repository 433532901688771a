// The LLM runner's host tables and one Qwen3-4B-shaped text layer on the CPU
// back-end.
// 1. Host masks: median ms to build the causal mask of 4096 tokens into the
//    runner's kept buffer (and into a fresh one), and the positions.
// 2. One Qwen3-4B layer (width 2560, 32 query and 8 KV heads of 128, query
//    and key norms, feed-forward 9728) over 512 tokens with random F16
//    weights, causal mask and rotary positions: median ms per forward, in turns
//    with the same layer in torch (float32, same weights and input, same
//    thread count) through bench/bench_llm.py, and ours/torch with how far
//    the outputs differ.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/te/llm.h"
#include "model/te/llm_runner.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

constexpr int     kThreads    = 4;
constexpr int     kRuns       = 5;
constexpr int64_t kMaskTokens = 4096;
constexpr int64_t kTokens     = 512;

LLM::LLMConfig qwen3_4b() {
    LLM::LLMConfig c;
    c.arch              = LLM::LLMArch::QWEN3;
    c.num_layers        = 36;
    c.hidden_size       = 2560;
    c.intermediate_size = 9728;
    c.num_heads         = 32;
    c.num_kv_heads      = 8;
    c.head_dim          = 128;
    c.qkv_bias          = false;
    c.qk_norm           = true;
    c.rms_norm_eps      = 1e-6f;
    c.vocab_size        = 151936;
    return c;
}

void bench_tables() {
    const LLM::LLMConfig config = qwen3_4b();
    std::vector<float>   kept;
    LLM::LLMRunner::build_attention_mask(config, kMaskTokens, kept);
    const double reused = vx_bench::median_ms(21, [&] { LLM::LLMRunner::build_attention_mask(config, kMaskTokens, kept); });
    const double fresh  = vx_bench::median_ms(21, [&] {
        std::vector<float> mask;
        LLM::LLMRunner::build_attention_mask(config, kMaskTokens, mask);
    });
    std::vector<int32_t> pos;
    const double positions = vx_bench::median_ms(21, [&] { pos = LLM::LLMRunner::build_position_ids(config, kMaskTokens, {}); });
    std::printf("host causal mask, %lld tokens (%.0f MiB): %.2f ms into the kept buffer, %.2f ms into a new one; "
                "positions %.3f ms\n",
                (long long)kMaskTokens, double(kMaskTokens * kMaskTokens * 4) / (1 << 20), reused, fresh, positions);
}

struct Qwen3Layer {
    LLM::LLMConfig                                          config = qwen3_4b();
    ggml_backend_t                                          backend;
    std::mt19937                                            rng{20261217};
    vx_bench::RandomWeightBlock<LLM::TransformerBlock>      weights;
    std::shared_ptr<LLM::TransformerBlock>                  block;
    std::map<std::string, ggml_tensor*>&                    tensors;
    std::vector<float>                                      x;
    std::vector<int32_t>                                    positions;
    std::vector<float>                                      mask;

    explicit Qwen3Layer(ggml_backend_t backend)
        : backend(backend),
          weights(backend, rng, [this] { return std::make_shared<LLM::TransformerBlock>(config, 0); }),
          block(weights.block),
          tensors(weights.tensors) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        x.resize(static_cast<size_t>(config.hidden_size * kTokens));
        for (float& e : x) {
            e = u(rng);
        }
        positions = LLM::LLMRunner::build_position_ids(config, kTokens, {});
        LLM::LLMRunner::build_attention_mask(config, kTokens, mask);
    }

    // Forwards in turns with the peer's runs, and the output of our last run.
    vx_bench::PairedMs time(bool flash, std::vector<float>* out, vx_bench::TorchPeer& torch, bool torch_ready,
                            const char* label) {
        vx_bench::TimedGraph g(backend, flash);
        ggml_tensor* xt = g.input(GGML_TYPE_F32, config.hidden_size, kTokens, 1, x.data());
        ggml_tensor* pt = g.input(GGML_TYPE_I32, kTokens, 1, 1, positions.data());
        ggml_tensor* mt = g.input(GGML_TYPE_F32, kTokens, kTokens, 1, mask.data());
        return g.time_against(block->forward(&g.rc, xt, pt, mt, nullptr), kRuns, out, torch, torch_ready, label);
    }

    // Every weight as the graph uses it and the input, for the torch script.
    void write(FILE* f) const {
        vx_bench::write_weights(f, tensors, 2); // without "b."
        vx_bench::write_array(f, "x", {config.hidden_size, kTokens}, x);
    }
};

} // namespace

int main() {
    std::printf("LLM runner: host tables, and one Qwen3-4B layer over %lld tokens (F16 weights), %d threads\n",
                (long long)kTokens, kThreads);
    vx_bench::print_load_average();
    bench_tables();

    ggml_backend_t     backend = vx_bench::cpu_backend(kThreads);
    Qwen3Layer         layer(backend);
    vx_bench::TorchPeer torch("bench_llm.py", kThreads);
    const bool          torch_ready =
        vx_bench::load_file_peer(torch, "bench_llm", [&](FILE* f) { layer.write(f); });
    std::vector<float>       out, out_flash;
    const vx_bench::PairedMs flash =
        layer.time(true, &out_flash, torch, torch_ready, "ours with flash attention/torch");
    const vx_bench::PairedMs plain = layer.time(false, &out, torch, torch_ready, "ours/torch");
    std::printf("ours, one layer:      %8.1f ms per %lld tokens (median of %d); with flash attention %.1f ms\n",
                plain.ours, (long long)kTokens, std::max(kRuns, vx_bench::kMinPairedRuns), flash.ours);
    vx_bench::print_peer_comparison(torch, plain, flash, vx_bench::peer_data_path("bench_llm"),
                                    {layer.config.hidden_size, kTokens}, out, 0.70);
    vx_bench::print_load_average();
    return 0;
}
