// The T5 tokenizer and one T5-XXL encoder block on the CPU back-end.
// 1. Tokenizer: median µs to encode a prompt of about 512 tokens. The
//    embedded T5 description is used when the build carries it; otherwise a
//    synthetic unigram vocabulary of 32,000 pieces of the same form.
// 2. One full-width T5-XXL block (model width 4096, 64 heads of 64,
//    feed-forward 10240, relative position bias) over a 512-token chunk with
//    random F16 weights: median ms per forward, in turns with the same block in torch
//    (float32, same weights and input, same thread count) through
//    bench/bench_t5.py, and ours/torch with how far the outputs differ.
//    Then the same block with Q8_0 weights, converted from the F16 ones as a
//    load with the weight type Q8_0 converts them, in turns with the same
//    torch block: "ours/torch (Q8_0 weights)", the outputs differing from
//    torch's by the quantisation.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "ggml-backend.h"
#include "model/te/t5.h"
#include "tokenizers/t5_unigram_tokenizer.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRuns    = 3;
constexpr int64_t kTokens = 512;

// ---- tokenizer -----------------------------------------------------------------------------

const char* const kWord = "\xE2\x96\x81"; // the word marker

std::string synthetic_description(std::mt19937& rng) {
    nlohmann::json vocab = nlohmann::json::array({{"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0}, {kWord, -3.0}});
    std::uniform_int_distribution<int> letter('a', 'z'), length(1, 8);
    std::uniform_real_distribution<double> score(-14.0, -4.0);
    while (vocab.size() < 32000) {
        std::string piece = (vocab.size() % 2 == 0) ? kWord : "";
        for (int i = length(rng); i > 0; --i) {
            piece += static_cast<char>(letter(rng));
        }
        vocab.push_back({piece, score(rng)});
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        vocab.push_back({std::string(1, static_cast<char>(c)), -12.0});
    }
    const nlohmann::json doc = {
        {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}}},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", kWord}, {"add_prefix_space", true}}}};
    return doc.dump();
}

void bench_tokenizer() {
    std::mt19937 rng(20261217);
    const bool built_in = !load_t5_tokenizer_json().empty();
    T5UniGramTokenizer tokenizer = built_in ? T5UniGramTokenizer(false) : T5UniGramTokenizer(false, synthetic_description(rng));

    // Words of English-like length until the prompt gives 512 tokens.
    const char* words[] = {"a",        "photograph", "of",       "an",       "astronaut", "riding",
                           "horse",    "on",         "the",      "surface",  "moon",      "highly",
                           "detailed", "cinematic",  "lighting", "sharp",    "focus",     "golden",
                           "hour",     "landscape",  "with",     "mountains", "river",    "and"};
    std::string prompt;
    std::vector<int> ids;
    for (size_t i = 0; ids.size() < kTokens; ++i) {
        prompt += (prompt.empty() ? "" : " ") + std::string(words[(i * 7) % (sizeof words / sizeof *words)]);
        tokenizer.encode(prompt, ids, {});
    }
    const double ms = vx_bench::median_ms(21, [&] { tokenizer.encode(prompt, ids, {}); });
    std::printf("tokenizer (%s vocabulary): %zu bytes -> %zu tokens, %.1f us per encode, %.1f us per 512 tokens\n",
                built_in ? "embedded T5" : "synthetic 32,000-piece", prompt.size(), ids.size(), ms * 1000.0,
                ms * 1000.0 * 512.0 / static_cast<double>(ids.size()));
}

// ---- one encoder block ---------------------------------------------------------------------

struct XxlBlock {
    T5Config config;
    ggml_backend_t backend        = nullptr;
    ggml_context* params          = nullptr;
    ggml_backend_buffer_t buffer  = nullptr;
    std::shared_ptr<T5Block> block;
    std::map<std::string, ggml_tensor*> tensors;
    std::vector<float> x;
    std::vector<int> buckets;

    // Random F16 weights; with `type` other than F16 the weights of the F16
    // block `from` converted to it as a load with that weight type converts
    // them (vx_bench::converted_catalogue).
    explicit XxlBlock(ggml_backend_t backend, ggml_type type = GGML_TYPE_F16, const XxlBlock* from = nullptr)
        : backend(backend) {
        T5Block shape(config, true);
        TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b", "relative_attention_bias");
        if (type != GGML_TYPE_F16) {
            catalogue = vx_bench::converted_catalogue(catalogue, type);
        }
        params = ggml_init({ggml_tensor_overhead() * 64, nullptr, true});
        block  = std::make_shared<T5Block>(config, true);
        block->init(params, catalogue, "b");
        block->get_param_tensors(tensors, "b");
        buffer = ggml_backend_alloc_ctx_tensors(params, backend);

        if (from != nullptr) {
            vx_bench::copy_weight_values(from->tensors, tensors);
            x = from->x;
        } else {
            std::mt19937 rng(20261217);
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            vx_bench::fill_random_weights(tensors, rng);
            x.resize(static_cast<size_t>(config.model_dim * kTokens));
            for (float& e : x) {
                e = u(rng);
            }
        }
        buckets = T5Runner::compute_relative_position_bucket(kTokens, kTokens);
    }
    ~XxlBlock() {
        ggml_backend_buffer_free(buffer);
        ggml_free(params);
    }

    // Forwards in turns with the peer's runs under `label` (with the thread
    // counts' comparison when `scaling`), and the output of our last run.
    vx_bench::PairedMs time(std::vector<float>* out, vx_bench::TorchPeer& torch, bool torch_ready,
                            const std::string& label = "ours/torch", bool scaling = true) {
        vx_bench::TimedGraph g(backend);
        ggml_tensor* xt = g.input(GGML_TYPE_F32, config.model_dim, kTokens, 1, x.data());
        ggml_tensor* bt = g.input(GGML_TYPE_I32, kTokens, kTokens, 1, buckets.data());
        return g.time_against(block->forward(&g.rc, xt, nullptr, nullptr, bt).first, kRuns, out, torch, torch_ready,
                              label.c_str(), "run", scaling);
    }

    // Every weight as the graph uses it, the input and the buckets, for the torch script.
    void write(FILE* f) const {
        vx_bench::write_weights(f, tensors, 2); // without "b."
        const std::vector<float> bucket_values(buckets.begin(), buckets.end());
        vx_bench::write_array(f, "x", {config.model_dim, kTokens}, x);
        vx_bench::write_array(f, "buckets", {kTokens, kTokens}, bucket_values);
    }
};

} // namespace

int main() {
    std::printf("T5: tokenizer, and one T5-XXL encoder block over %lld tokens (F16, then Q8_0 weights), %d threads\n",
                (long long)kTokens, kThreads);
    vx_bench::print_load_average();
    bench_tokenizer();

    ggml_backend_t backend = vx_bench::cpu_backend(kThreads);
    XxlBlock block(backend);
    vx_bench::TorchPeer torch("bench_t5.py", kThreads, {std::to_string(block.config.num_heads)});
    const bool          torch_ready =
        vx_bench::load_file_peer(torch, "bench_t5", [&](FILE* f) { block.write(f); });
    std::vector<float>       out;
    const vx_bench::PairedMs ms = block.time(&out, torch, torch_ready);
    std::printf("ours, one block:      %8.1f ms per %lld-token chunk (median of %d)\n", ms.ours, (long long)kTokens,
                std::max(kRuns, vx_bench::kMinPairedRuns));
    if (ms.peer <= 0.0) {
        std::printf("torch: not available\n");
        return 0;
    }
    const std::string diff =
        vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_t5"), {block.config.model_dim, kTokens}, out);
    std::printf("torch (float32): %8.1f ms  (%s)\n", ms.peer, diff.c_str());
    std::printf("ours/torch: %.2f median (goal <= 0.70: %s)\n", ms.ratio.median,
                ms.ratio.median <= 0.70 ? "met" : "missed");

    // The same block with Q8_0 weights against the same torch block.
    XxlBlock                 q8_block(backend, GGML_TYPE_Q8_0, &block);
    const std::string        q8_label = vx_bench::weights_label("ours/torch", "Q8_0");
    std::vector<float>       q8_out;
    const vx_bench::PairedMs q8_ms    = q8_block.time(&q8_out, torch, torch_ready, q8_label, false);
    std::printf("ours, one block, Q8_0 weights: %8.1f ms per %lld-token chunk (median of %d)\n", q8_ms.ours,
                (long long)kTokens, std::max(kRuns, vx_bench::kMinPairedRuns));
    if (q8_ms.peer <= 0.0) {
        std::printf("torch: not available\n");
        return 0;
    }
    const std::string q8_diff = vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_t5"),
                                                           {block.config.model_dim, kTokens}, q8_out);
    std::printf("torch (float32): %8.1f ms  (%s)\n", q8_ms.peer, q8_diff.c_str());
    std::printf("%s: %.2f median (goal <= 0.60: %s)\n", q8_label.c_str(), q8_ms.ratio.median,
                q8_ms.ratio.median <= 0.60 ? "met" : "missed");
    return 0;
}
