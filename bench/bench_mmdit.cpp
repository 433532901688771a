// One denoising step of an SD3-medium-shaped MMDiT (24 joint blocks of width
// 1536, 24 heads, patch 2, 16 latent channels, text 4096 wide, pooled vector
// 2048 wide) on a 128 x 128 latent with 154 text tokens, random F16 weights,
// on the CPU back-end. The same step runs in torch (float32, the same
// weight values, the same thread count) through bench/bench_mmdit.py as a
// child process, timed in turns with ours. Prints the median seconds per
// step of both, ours/torch and how far the outputs differ. With one run our
// step is timed without a warm-up (the first step also sizes the buffers).
// Then the same network with Q8_0 weights, converted from the F16 ones as a
// load with the weight type Q8_0 converts them (embedders and the final
// layer keep F16), timed in turns with the same torch step: "ours/torch
// (Q8_0 weights)", the outputs differing from torch's by the quantisation.
//
// To keep the peer's memory small every joint block but the last holds the
// values of block 0 (the last one differs in shape); each side still reads
// every block's weights from memory of its own.
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "model/diffusion/sd3/mmdit.h"
#include "support/test_residency_manager.h"

namespace {

constexpr int64_t kSide    = 128;
constexpr int64_t kTokens  = 154;
const std::string kPrefix  = "model.diffusion_model";
const std::string kBlocks  = kPrefix + ".joint_blocks.";

// The name with the block number replaced by "0", unless it is the last block.
std::string shared_name(const std::string& name, int64_t last) {
    if (name.compare(0, kBlocks.size(), kBlocks) != 0) {
        return name;
    }
    const size_t dot   = name.find('.', kBlocks.size());
    const int64_t index = std::strtoll(name.c_str() + kBlocks.size(), nullptr, 10);
    return index == last ? name : kBlocks + "0" + name.substr(dot);
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    // A half-precision checkpoint of the default (SD3-medium) shape.
    MMDiTConfig config;
    MMDiT shape(config);
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, kPrefix);
    auto manager                     = std::make_shared<vx_test::TestResidencyManager>();
    MMDiTRunner runner(backend, catalogue, kPrefix, manager);
    runner.set_flash_attention_enabled(true);
    const auto [tensors, buffer, bytes] = vx_bench::resident_weights(runner, kPrefix, *manager, backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("MMDiT %lld blocks x %lld wide, %lldx%lld latent, %lld text tokens, %.2f GB of weights, %d threads, "
                "median of %d steps\n",
                (long long)runner.config.num_layers, (long long)runner.config.hidden_size, (long long)kSide,
                (long long)kSide, (long long)kTokens, bytes / 1e9, threads, runs);
    vx_bench::print_load("at start");

    // Random weights, block 0's values repeated in every block but the last.
    const int64_t last = runner.config.num_layers - 1;
    std::mt19937 rng(20250311);
    const std::map<std::string, ggml_tensor*> distinct = vx_bench::fill_shared_random_weights(
        tensors, [&](const std::string& name) { return shared_name(name, last); }, rng);

    const vx::Tensor<float> x       = vx_bench::random_tensor({kSide, kSide, 16, 1}, rng);
    const vx::Tensor<float> context = vx_bench::random_tensor({4096, kTokens, 1}, rng);
    const vx::Tensor<float> y       = vx_bench::random_tensor({2048, 1}, rng);
    const vx::Tensor<float> t({1}, {500.0f});

    const std::string data = vx_bench::peer_data_path("bench_mmdit");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        for (const auto& [name, t] : distinct) {
            vx_bench::write_array(f, name.substr(kPrefix.size() + 1), vx_bench::extents(t), vx_bench::tensor_f32(t));
        }
        vx_bench::write_array(f, "x", {kSide, kSide, 16, 1}, x.values());
        vx_bench::write_array(f, "context", {4096, kTokens, 1}, context.values());
        vx_bench::write_array(f, "y", {2048, 1}, y.values());
        written = std::fclose(f) == 0;
    }

    vx_bench::TorchPeer torch("bench_mmdit.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(last + 1));
    std::remove(data.c_str());

    // Our first step sizes the compute buffers: a warm-up, as the peer's is.
    if (!vx_bench::time_step_against_peer(torch, torch_ready, runs, data, x.shape(), 0.70,
                                          [&] { return runner.compute(threads, x, t, context, y, {}); })) {
        return 1;
    }
    vx_bench::print_thread_scaling(
        "step", [&](int n) { return vx_bench::timed_ms([&] { runner.compute(n, x, t, context, y, {}); }); }, torch,
        torch_ready, threads);
    runner.runner_end();

    // The Q8_0 network, its weights converted from the F16 ones; the F16
    // weights go once copied.
    auto q8_manager = std::make_shared<vx_test::TestResidencyManager>();
    MMDiTRunner q8_runner(backend, vx_bench::converted_catalogue(catalogue, GGML_TYPE_Q8_0), kPrefix, q8_manager);
    q8_runner.set_flash_attention_enabled(true);
    const vx_bench::ResidentWeights q8 = vx_bench::resident_weights(q8_runner, kPrefix, *q8_manager, backend);
    if (q8.buffer == nullptr) {
        std::printf("cannot allocate the Q8_0 weights\n");
        return 1;
    }
    vx_bench::copy_weight_values(tensors, q8.tensors);
    ggml_backend_buffer_free(buffer);
    std::printf("the same network with Q8_0 weights: %.2f GB\n", q8.bytes / 1e9);
    const bool q8_ok = vx_bench::time_step_against_peer(
        torch, torch_ready, runs, data, x.shape(), 0.60,
        [&] { return q8_runner.compute(threads, x, t, context, y, {}); }, "Q8_0");
    q8_runner.runner_end();
    ggml_backend_buffer_free(q8.buffer);
    return q8_ok ? 0 : 1;
}
