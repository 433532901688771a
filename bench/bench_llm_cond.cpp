// The LLM conditioner's own work per conditioning call against one run of a
// Qwen3-4B-shaped text encoder at the same length.
// 1. Host overhead, the encoder run stubbed: the Z-Image template composed
//    around a prompt of " cat" words with one emphasised span, tokenized with
//    the built-in Qwen2 tokenizer to 512 and 4096 ids, the padding-aware
//    attention mask built, the emphasis weights applied to hidden states of
//    width 2560 and the template cut: median ms per call.
// 2. The encoder: one Qwen3-4B layer (width 2560, 32 query and 8 KV heads of
//    128, feed-forward 9728, F16 weights) over the same number of tokens,
//    times 36 layers: median ms (one run at 4096 tokens).
// Prints the overhead as a share of the encoder run (goal: under 5%).
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conditioning/llm_conditioner.h"
#include "conditioning/z_image/z_image_llm_settings.h"
#include "core/tensor/tensor_ops.h"
#include "model/te/llm.h"
#include "support/block_catalogue.h"
#include "support/test_residency_manager.h"
#include "tokenizers/tokenizer_config.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

constexpr int kThreads = 4;
constexpr int64_t kWidth = 2560;

LLM::LLMConfig qwen3_4b() {
    LLM::LLMConfig c;
    c.arch              = LLM::LLMArch::QWEN3;
    c.num_layers        = 36;
    c.hidden_size       = kWidth;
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

// The catalogue of a one-layer Qwen3 of width 32 (only its tokenizer is used).
TensorStorageMap tiny_catalogue() {
    LLM::LLMConfig c    = qwen3_4b();
    c.num_layers        = 1;
    c.hidden_size       = 32;
    c.intermediate_size = 48;
    return vx_test::block_catalogue(LLM::LLM(c, false, false), "text_encoders.llm");
}

// A prompt whose templated ids number exactly `n`.
std::string prompt_of(LLMEmbedder& cond, int64_t n) {
    std::string prompt = "a (red cat:1.2)";
    for (;;) {
        LLMPrompt::Recipe r;
        LLMPrompt::compose(cond.settings_.compose, {prompt, false, 0, nullptr}, nullptr, r);
        const auto ids = std::get<0>(cond.tokenize(r.text, r.emphasis_range, 0, r.max_length, false, "", {}));
        if (static_cast<int64_t>(ids.size()) >= n) {
            return prompt;
        }
        prompt += " cat";
    }
}

// The conditioner's host steps of one call with the encoder's output made up.
double host_ms(LLMEmbedder& cond, const std::string& prompt, int runs) {
    vx::Tensor<float> states;
    return vx_bench::median_ms(runs, [&] {
        LLMPrompt::Recipe r;
        LLMPrompt::compose(cond.settings_.compose, {prompt, false, 0, nullptr}, nullptr, r);
        auto [ids, weights, mask] =
            cond.tokenize(r.text, r.emphasis_range, r.target_length, r.max_length, r.split_quotes, r.suffix, {});
        const vx::Tensor<float> attention = llm_attention_mask(mask);
        const int64_t n                   = static_cast<int64_t>(weights.size());
        if (states.numel() != kWidth * n) {
            states = vx::Tensor<float>({kWidth, n}, std::vector<float>(static_cast<size_t>(kWidth * n), 0.5f));
        }
        vx::Tensor<float> weighted = apply_token_weights(states, weights);
        vx::Tensor<float> cut      = vx::ops::slice(weighted, 1, r.start_index, n);
        if (cut.empty() || attention.empty()) {
            std::printf("unexpected empty result\n");
        }
    });
}

double layer_ms(ggml_backend_t backend, int64_t tokens, int runs) {
    const LLM::LLMConfig config = qwen3_4b();
    std::mt19937 rng{20261217};
    vx_bench::RandomWeightBlock<LLM::TransformerBlock> weights(
        backend, rng, [&] { return std::make_shared<LLM::TransformerBlock>(config, 0); });
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(kWidth * tokens));
    for (float& e : x) {
        e = u(rng);
    }
    const std::vector<int32_t> positions = LLM::LLMRunner::build_position_ids(config, tokens, {});
    std::vector<float> mask;
    LLM::LLMRunner::build_attention_mask(config, tokens, mask);
    vx_bench::TimedGraph g(backend, false);
    ggml_tensor* xt = g.input(GGML_TYPE_F32, kWidth, tokens, 1, x.data());
    ggml_tensor* pt = g.input(GGML_TYPE_I32, tokens, 1, 1, positions.data());
    ggml_tensor* mt = g.input(GGML_TYPE_F32, tokens, tokens, 1, mask.data());
    std::vector<float> out;
    return g.time(weights.block->forward(&g.rc, xt, pt, mt, nullptr), runs, &out);
}

} // namespace

int main() {
    vx_bench::log_warnings_to_stderr();
    std::printf("LLM conditioner: host work per call (encoder stubbed) against a Qwen3-4B-shaped encoder run, "
                "%d threads\n",
                kThreads);
    vx_bench::print_load_average();

    const TensorStorageMap catalogue = tiny_catalogue();
    LLMEmbedder cond(vx_bench::cpu_backend(kThreads), catalogue, ZImage::llm_conditioner_settings(VERSION_Z_IMAGE),
                     false, std::make_shared<vx_test::TestResidencyManager>(), TokenizerConfig());

    for (const int64_t tokens : {int64_t{512}, int64_t{4096}}) {
        const std::string prompt = prompt_of(cond, tokens);
        const double host        = host_ms(cond, prompt, tokens > 1024 ? 5 : 21);
        const double layer       = layer_ms(vx_bench::cpu_backend(kThreads), tokens, tokens > 1024 ? 1 : 3);
        const double encoder     = layer * 36.0;
        std::printf("%5lld tokens: host %8.2f ms per call; encoder %10.1f ms (one layer %.1f ms x 36); "
                    "host / encoder %.3f%% (goal < 5%%)\n",
                    (long long)tokens, host, encoder, layer, 100.0 * host / encoder);
    }
    vx_bench::print_load_average();
    return 0;
}
