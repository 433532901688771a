// One denoising evaluation of a Qwen-Image 2.1-shaped transformer with 2
// blocks at the detected default width (4096, 32 heads of 128, feed-forward
// 12288, 4096-wide text, 64 latent channels) over 512 text tokens and a
// 64 x 64 latent (4,096 image tokens), random F16 weights, on the CPU
// back-end with flash attention (an F16 prefix cache). Prints the median ms
// per evaluation storing the prefix, reusing it and without the cache, the
// bytes the cache holds, and the uncached evaluation next to torch
// (float32, the same weight values and thread count) run through
// bench/bench_qwen21_step.py as a child process, timed in turns with ours.
//
// To keep the data file small block 1 holds the values of block 0; the peer
// copies them into weights of its own.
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
#include "model/diffusion/qwen_image/qwen_image_2_1.h"
#include "support/test_residency_manager.h"

namespace {

constexpr int64_t kSide   = 64;
constexpr int64_t kText   = 512;
constexpr int32_t kLayers = 2;
const std::string kPrefix = "model.diffusion_model";
const std::string kBlocks = kPrefix + ".transformer_blocks.";

std::string shared_name(const std::string& name) {
    if (name.compare(0, kBlocks.size(), kBlocks) != 0) {
        return name;
    }
    return kBlocks + "0" + name.substr(name.find('.', kBlocks.size()));
}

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

    QwenImage::QwenImage21Config config; // the detection defaults
    config.layers = kLayers;
    QwenImage::QwenImage21Model shape(config);
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, kPrefix);
    auto manager                     = std::make_shared<vx_test::TestResidencyManager>();
    QwenImage::QwenImage21Runner runner(backend, catalogue, kPrefix, manager, nullptr);
    runner.set_flash_attention_enabled(true);
    const auto [tensors, buffer, bytes] = vx_bench::resident_weights(runner, kPrefix, *manager, backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    const QwenImage::QwenImage21Config& c = runner.config;
    std::printf("Qwen-Image 2.1: %d blocks x %lld wide, %lld heads of %lld, feed-forward %lld, %lld text + %lld "
                "image tokens, %.2f GB of weights, %d threads, median of %d runs\n",
                c.layers, (long long)c.hidden_size, (long long)c.n_heads(), (long long)c.head_dim,
                (long long)c.mlp_hidden_size, (long long)kText, (long long)(kSide * kSide), bytes / 1e9, threads,
                runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20261217);
    const std::map<std::string, ggml_tensor*> distinct =
        vx_bench::fill_shared_random_weights(tensors, shared_name, rng);
    const vx::Tensor<float> x       = vx_bench::random_tensor({kSide, kSide, c.in_channels, 1}, rng);
    const vx::Tensor<float> context = vx_bench::random_tensor({c.context_dim, kText, 1}, rng);
    const vx::Tensor<float> t({1}, {500.0f});
    const vx::Tensor<int> no_slots;

    auto params = [&](uint64_t slot) {
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &context;
        p.extra     = QwenImage21Extra{&no_slots, slot};
        return p;
    };

    const std::string data = vx_bench::peer_data_path("bench_qwen21_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        for (const auto& [name, w] : distinct) {
            vx_bench::write_array(f, name.substr(kPrefix.size() + 1), vx_bench::extents(w), vx_bench::tensor_f32(w));
        }
        vx_bench::write_array(f, "x", x.shape(), x.values());
        vx_bench::write_array(f, "context", context.shape(), context.values());
        vx_bench::write_array(f, "t", t.shape(), t.values());
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_qwen21_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(c.layers));
    std::remove(data.c_str());

    // The uncached evaluation against torch (our first one sizes the buffers).
    if (!vx_bench::time_step_against_peer(torch, torch_ready, runs, data, x.shape(), 0.70,
                                          [&] { return runner.compute(threads, params(0)); })) {
        return 1;
    }
    runner.runner_end();

    // Each run: a new sampling run stores the prefix, the next evaluation reuses it.
    std::vector<double> store_ms, reuse_ms;
    uint64_t cached_bytes = 0;
    bool ok               = true;
    for (int r = 0; r < runs && ok; r++) {
        runner.runner_end();
        store_ms.push_back(ms_of([&] { ok = !runner.compute(threads, params(1)).empty() && ok; }));
        const QwenImage::QwenImage21PrefixCache state = runner.last_cache_state();
        ok = ok && state.mode == 1 && runner.has_prefix_cache(state);
        cached_bytes = 2ull * c.layers * ggml_row_size(state.type, c.hidden_size) * state.tokens;
        reuse_ms.push_back(ms_of([&] { ok = !runner.compute(threads, params(1)).empty() && ok; }));
        ok = ok && runner.last_cache_state().mode == 2;
    }
    if (!ok) {
        std::printf("the cached evaluations failed\n");
        return 1;
    }
    std::printf("ours, storing the prefix:  %8.1f ms/step\n", vx_bench::median(store_ms));
    std::printf("ours, reusing the prefix:  %8.1f ms/step\n", vx_bench::median(reuse_ms));
    std::printf("cached prefix: %llu bytes (%s, %lld tokens x %d blocks, keys and values)\n",
                (unsigned long long)cached_bytes, ggml_type_name(runner.last_cache_state().type), (long long)kText,
                c.layers);
    vx_bench::print_load("at end");
    runner.runner_end();
    ggml_backend_buffer_free(buffer);
    return 0;
}
