// One denoising step of a PixArt-shaped transformer (28 blocks of width 1152,
// 16 heads, MLP 4608, patch 2, 4 latent channels in and 8 out, caption 4096
// wide) on a 128 x 128 latent (a 1024 x 1024 image) with the T5 conditioner's
// 512 caption tokens of which the mask keeps the first 120, random F16
// weights, on the CPU back-end. The same step runs in torch (float32, the
// same weight values, the same thread count) through bench/bench_pixart.py as
// a child process, timed in turns with ours. Prints the median seconds per
// step of both, ours/torch and how far the outputs differ. With one run our
// step is timed without a warm-up (the first step also sizes the buffers).
//
// To keep the data file small every block holds the values of block 0; the
// peer copies them into weights of its own per block, so both sides read
// every block's weights from memory of its own.
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "model/diffusion/pixart/pixart.h"
#include "support/test_residency_manager.h"

namespace {

constexpr int64_t kSide    = 128;
constexpr int64_t kTokens  = 512;
constexpr int64_t kKept    = 120;
const std::string kPrefix  = "model.diffusion_model";
const std::string kBlocks  = kPrefix + ".blocks.";

// The name with the block number replaced by "0".
std::string shared_name(const std::string& name) {
    if (name.compare(0, kBlocks.size(), kBlocks) != 0) {
        return name;
    }
    return kBlocks + "0" + name.substr(name.find('.', kBlocks.size()));
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    // A half-precision checkpoint of the default (PixArt-XL) shape; the
    // modulation tables stay F32 as the checkpoints store them.
    PixArt::PixArtConfig config;
    PixArt::PixArtModel shape(config);
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, kPrefix, "scale_shift_table");
    auto manager                     = std::make_shared<vx_test::TestResidencyManager>();
    PixArt::PixArtRunner runner(backend, catalogue, kPrefix, manager, nullptr);
    runner.set_flash_attention_enabled(true);
    const auto [tensors, buffer, bytes] = vx_bench::resident_weights(runner, kPrefix, *manager, backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("PixArt %d blocks x %lld wide, %lldx%lld latent, %lld caption tokens (%lld kept), %.2f GB of "
                "weights, %d threads, median of %d steps\n",
                runner.config.depth, (long long)runner.config.hidden_size, (long long)kSide, (long long)kSide,
                (long long)kTokens, (long long)kKept, bytes / 1e9, threads, runs);
    vx_bench::print_load("at start");

    // Random weights, block 0's values repeated in every block.
    std::mt19937 rng(20250317);
    const std::map<std::string, ggml_tensor*> distinct =
        vx_bench::fill_shared_random_weights(tensors, shared_name, rng);

    const vx::Tensor<float> x       = vx_bench::random_tensor({kSide, kSide, 4, 1}, rng);
    const vx::Tensor<float> context = vx_bench::random_tensor({4096, kTokens, 1}, rng);
    vx::Tensor<float> mask({kTokens});
    for (int64_t i = 0; i < kTokens; i++) {
        mask.values()[i] = i < kKept ? 0.0f : -std::numeric_limits<float>::infinity();
    }
    const vx::Tensor<float> t({1}, {500.0f});

    const std::string data = vx_bench::peer_data_path("bench_pixart");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        for (const auto& [name, t] : distinct) {
            vx_bench::write_array(f, name.substr(kPrefix.size() + 1), vx_bench::extents(t), vx_bench::tensor_f32(t));
        }
        vx_bench::write_array(f, "x", {kSide, kSide, 4, 1}, x.values());
        vx_bench::write_array(f, "context", {4096, kTokens, 1}, context.values());
        vx_bench::write_array(f, "mask", {kTokens}, mask.values());
        written = std::fclose(f) == 0;
    }

    vx_bench::TorchPeer torch("bench_pixart.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(runner.config.depth));
    std::remove(data.c_str());

    // Our first step sizes the compute buffers: a warm-up, as the peer's is.
    if (!vx_bench::time_step_against_peer(torch, torch_ready, runs, data, x.shape(), 0.70,
                                          [&] { return runner.compute(threads, x, t, context, mask); })) {
        return 1;
    }
    runner.runner_end();
    ggml_backend_buffer_free(buffer);
    return 0;
}
