// SenseNova U1.5 at the real width (4096, 32 query heads of 128 over 8
// key/value heads, MLP 12288, vision width 1024) with 2 language-model
// layers, random F16 weights, on the CPU back-end: a 300-token prompt and a
// 1024 x 1024 image (4,096 patches, 1,024 image tokens). Prints the ms of the
// prompt graph (the understanding branch over the prompt, its keys and
// values kept), of the first denoising step and of later steps, the later
// step next to torch (float32, the same weight values, prompt keys and
// values and thread count) run through bench/bench_snu_step.py as a child
// process, timed in turns with ours.
//
// The vocabulary is cut to 4096 rows (the ids are drawn below it): the table
// is only read by the prompt graph. To keep the data file small layer 1
// holds the values of layer 0; the peer copies them into weights of its own.
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "model/diffusion/sensenova_u1/sensenova_u1.h"
#include "support/test_residency_manager.h"

namespace {

constexpr int64_t kSide   = 1024;
constexpr int64_t kPrompt = 300;
constexpr int64_t kVocab  = 4096;
constexpr int64_t kLayers = 2;
const std::string kLayer  = "language_model.model.layers.";

// Layer 1 takes the values of layer 0.
std::string shared_name(const std::string& name) {
    if (name.compare(0, kLayer.size(), kLayer) != 0) {
        return name;
    }
    return kLayer + "0" + name.substr(name.find('.', kLayer.size()));
}

// The weights a denoising step reads: the generation set and the fm modules.
bool step_weight(const std::string& name) {
    return name.find("_mot_gen") != std::string::npos || name.compare(0, 11, "fm_modules.") == 0;
}

// The runner with its session cache readable, to hand the prompt's keys and
// values to the peer.
class BenchRunner : public SenseNovaU1::SenseNovaU1Runner {
public:
    using SenseNovaU1Runner::SenseNovaU1Runner;
    const ggml_tensor* cached(const std::string& name) const { return session_->runner_cache_.get(name); }
};

double ms_of(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    SenseNovaU1::SenseNovaU1Config shape_config; // the real sizes
    shape_config.num_layers = kLayers;
    shape_config.vocab_size = kVocab;
    SenseNovaU1::SenseNovaU1Model shape(shape_config);
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "");
    auto manager                     = std::make_shared<vx_test::TestResidencyManager>();
    BenchRunner runner(backend, catalogue, "", manager);
    const auto [tensors, buffer, bytes] = vx_bench::resident_weights(runner, "", *manager, backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    const SenseNovaU1::SenseNovaU1Config& c = runner.config;
    std::printf("SenseNova U1.5: %lld layers x %lld wide, %lld heads of %lld over %lld key/value heads, MLP %lld, "
                "vision %lld; %lld prompt tokens, %lld x %lld image (%lld tokens); %.2f GB of weights, %d threads, "
                "median of %d runs\n",
                (long long)c.num_layers, (long long)c.hidden_size, (long long)c.num_heads, (long long)c.head_dim,
                (long long)c.num_kv_heads, (long long)c.intermediate_size, (long long)c.vision_dim,
                (long long)kPrompt, (long long)kSide, (long long)kSide,
                (long long)((kSide / c.image_token_stride()) * (kSide / c.image_token_stride())), bytes / 1e9,
                threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20261218);
    const std::map<std::string, ggml_tensor*> distinct =
        vx_bench::fill_shared_random_weights(tensors, shared_name, rng);
    const vx::Tensor<float> x = vx_bench::random_tensor({kSide, kSide, 3, 1}, rng);
    const vx::Tensor<float> t({1}, {0.4f});
    std::uniform_int_distribution<int> id(0, static_cast<int>(kVocab) - 1);
    std::vector<int> id_values(kPrompt);
    for (int& v : id_values) {
        v = id(rng);
    }
    const vx::Tensor<int> ids({kPrompt}, id_values);

    // The prompt graph, then the first step (its graph sized here).
    std::vector<double> prefix_ms;
    std::string key;
    bool ok = true;
    for (int r = 0; r < runs && ok; r++) {
        runner.free_cache_ctx_and_buffer();
        prefix_ms.push_back(ms_of([&] { ok = runner.ensure_prefix_cache(threads, ids, key); }));
    }
    vx::Tensor<float> first;
    const double first_ms = ms_of([&] { first = runner.compute(threads, x, t, ids); });
    if (!ok || first.shape() != x.shape() || runner.prefix_passes != runs) {
        std::printf("the prompt graph or the first step failed\n");
        return 1;
    }
    std::printf("ours, prompt graph:  %8.1f ms\n", vx_bench::median(prefix_ms));
    std::printf("ours, first step:    %8.1f ms\n", first_ms);

    const std::string data = vx_bench::peer_data_path("bench_snu_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        for (const auto& [name, w] : distinct) {
            if (step_weight(name)) {
                vx_bench::write_array(f, name, vx_bench::extents(w), vx_bench::tensor_f32(w));
            }
        }
        for (int64_t i = 0; i < c.num_layers; i++) {
            for (const char* part : {"k", "v"}) {
                const std::string name = key + "." + std::to_string(i) + "." + part;
                const ggml_tensor* kv  = runner.cached(name);
                if (kv == nullptr) {
                    std::printf("the prompt's %s are not cached\n", name.c_str());
                    return 1;
                }
                vx_bench::write_array(f, "prefix." + std::to_string(i) + "." + part, {c.head_dim, c.num_kv_heads,
                                      kPrompt}, vx_bench::tensor_f32(kv)); // [D, K, n]
            }
        }
        vx_bench::write_array(f, "x", x.shape(), x.values());
        vx_bench::write_array(f, "t", t.shape(), t.values());
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_snu_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(c.num_layers));
    std::remove(data.c_str());

    // Later steps reuse the cached prompt.
    std::printf("later steps:\n");
    if (!vx_bench::time_step_against_peer(torch, torch_ready, runs, data, x.shape(), 0.70,
                                          [&] { return runner.compute(threads, x, t, ids); })) {
        return 1;
    }
    if (runner.prefix_passes != runs) {
        std::printf("a later step ran the prompt graph again\n");
        return 1;
    }
    runner.runner_end();
    ggml_backend_buffer_free(buffer);
    return 0;
}
