// The SD 1.x conditioner on a full-size CLIP-L text tower with random weights
// (linear weights and token table in F16) on the CPU back-end with 8 threads:
// a weighted prompt of three 77-token chunks. Prints the median ms of the
// whole conditioning and its split into tokenizing, the three encoder runs
// and the token weighting, and the share of host work outside the encoder
// runs (goal: under 5% of the total).
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/sd/clip_conditioner.h"
#include "support/seeded_runner.h"
#include "tokenizers/tokenizer_config.h"

#include "bench_common.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRuns    = 3;

const char* kPrefix = "cond_stage_model.transformer.text_model";

bool stored_f16(const std::string& name, const ggml_tensor* t) {
    return ggml_n_dims(t) == 2 && name.find("position_embedding") == std::string::npos;
}

} // namespace

int main() {
    ggml_backend_t backend = vx_bench::cpu_backend(kThreads);
    const TokenizerConfig tokenizers;

    // Catalogue of F16 entries from a conditioner built without one.
    TensorStorageMap catalogue;
    {
        FrozenCLIPEmbedderWithCustomWords shapes(backend, {}, {}, ClipTextEncoders::vit_l, nullptr, tokenizers);
        std::map<std::string, ggml_tensor*> tensors;
        shapes.get_param_tensors(tensors);
        for (const auto& [name, t] : tensors) {
            if (stored_f16(name, t)) {
                catalogue[name] = TensorStorage(name, GGML_TYPE_F16, t->ne, ggml_n_dims(t), 0);
            }
        }
    }
    auto manager = std::make_shared<vx_test::TestResidencyManager>();
    FrozenCLIPEmbedderWithCustomWords cond(backend, catalogue, {}, ClipTextEncoders::vit_l, manager, tokenizers);
    manager->segmented = false;
    std::map<std::string, ggml_tensor*> tensors;
    cond.get_param_tensors(tensors);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(cond.text_model->params_ctx, backend);
    for (const auto& [name, t] : tensors) {
        vx_test::SeededRunner<CLIPTextModelRunner>::fill(t, name.substr(std::string(kPrefix).size() + 1), 1);
        manager->register_param(t, backend, true);
    }

    // About 195 tokens with emphasis: three chunks.
    std::string prompt;
    for (int i = 0; i < 15; ++i) {
        prompt += "a (photograph:1.2) of an [old] lighthouse on a rocky coast at dusk, ";
    }
    const auto tokens = cond.tokenize(prompt, 77, 77, true);
    const size_t n_chunks = tokens.first.size() / 77;

    const double tokenize_ms = vx_bench::median_ms(kRuns, [&] { cond.tokenize(prompt, 77, 77, true); });
    std::vector<vx::Tensor<float>> hidden(n_chunks);
    const double encode_ms = vx_bench::median_ms(kRuns, [&] {
        for (size_t i = 0; i < n_chunks; ++i) {
            const std::vector<int> ids(tokens.first.begin() + i * 77, tokens.first.begin() + (i + 1) * 77);
            hidden[i] = cond.text_model->compute(kThreads, vx::Tensor<int>({77}, ids), 0, nullptr, 0, false, 1, false);
        }
    });
    const double weight_ms = vx_bench::median_ms(kRuns, [&] {
        for (size_t i = 0; i < n_chunks; ++i) {
            const std::vector<float> w(tokens.second.begin() + i * 77, tokens.second.begin() + (i + 1) * 77);
            apply_token_weights(hidden[i], w);
        }
    });
    ConditionerParams params;
    params.text        = prompt;
    params.clip_skip   = 1;
    const double total = vx_bench::median_ms(kRuns, [&] { cond.get_learned_condition(kThreads, params); });
    cond.runner_end();

    std::printf("SD 1.x conditioner, CLIP-L F16, %zu chunks, %d threads\n", n_chunks, kThreads);
    std::printf("total %.2f ms: tokenize %.3f ms, encoder runs %.2f ms, weighting %.3f ms\n", total, tokenize_ms,
                encode_ms, weight_ms);
    // The encoder runs vary with the machine's load from one measure to the
    // next; the host share is the measured host parts over the total.
    const double host = tokenize_ms + weight_ms;
    std::printf("host work outside the encoder runs: %.3f ms = %.3f%% of the total (goal < 5%%)\n", host,
                100.0 * host / total);
    ggml_backend_buffer_free(buffer);
    return 0;
}
