// The ESRGAN upscaler at its usual size (23 residual-in-residual blocks, 64
// features, scale 4; random F16 weights, every block holding the values of
// block 0) on one 256x256 tile on the CPU back-end. The same network runs in
// torch (float32, the same weight values, the same thread count)
// through bench/bench_upscale.py as a child process, timed in turns with
// ours. Prints the median ms per tile and seconds per output megapixel of
// both, ours/torch and how far the outputs differ.
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/upscaler/esrgan.h"
#include "support/block_catalogue.h"
#include "support/test_residency_manager.h"

namespace {

constexpr int64_t kTile  = 256;
constexpr int     kScale = 4;

// The names of a 23-block x4 checkpoint (the detection reads nothing else).
TensorStorageMap checkpoint_names() {
    return vx_test::block_catalogue(RRDBNet(ESRGANConfig{}), "", std::nullopt);
}

// "body.<i>.<rest>" takes the values of "body.0.<rest>".
std::string value_source(const std::string& name) {
    if (name.compare(0, 5, "body.") != 0) {
        return name;
    }
    return "body.0" + name.substr(name.find('.', 5));
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    auto manager       = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented = false;
    ESRGAN runner(backend, checkpoint_names(), manager);
    if (runner.network() == nullptr || runner.config.scale != kScale || runner.config.num_block != 23) {
        std::printf("unexpected network: scale %d, %d blocks\n", runner.config.scale, runner.config.num_block);
        return 1;
    }
    const auto [tensors, buffer, bytes] = vx_bench::resident_weights(runner, *manager, backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::mt19937 rng(20251217);
    const std::map<std::string, ggml_tensor*> distinct =
        vx_bench::fill_shared_random_weights(tensors, value_source, rng);
    std::printf("ESRGAN x%d: %d blocks, 64 features, growth 32, %.1f MB of weights (convolutions F16), "
                "%lldx%lld tile -> %lldx%lld, %d threads, median of %d runs\n",
                kScale, runner.config.num_block, ggml_backend_buffer_get_size(buffer) / 1e6, (long long)kTile,
                (long long)kTile, (long long)(kTile * kScale), (long long)(kTile * kScale), threads, runs);
    vx_bench::print_load("at start");

    vx::Tensor<float> x = vx_bench::random_tensor({kTile, kTile, 3, 1}, rng);
    for (float& e : x.values()) {
        e = 0.5f + 0.5f * e; // pixel values in [0, 1)
    }
    const std::string data = vx_bench::peer_data_path("bench_upscale");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, distinct, 0);
        vx_bench::write_array(f, "x", x.shape(), x.values());
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_upscale.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(runner.config.num_block));
    std::remove(data.c_str());

    const vx::TensorShape out_shape = {kTile * kScale, kTile * kScale, 3, 1};
    const double megapixels         = double(kTile * kScale) * double(kTile * kScale) / 1e6;
    vx::Tensor<float> ours          = runner.compute(threads, x); // warm-up, as the peer's
    const vx_bench::PairedMs ms     = vx_bench::paired_median_ms(
        runs,
        [&] {
            const auto t0 = std::chrono::steady_clock::now();
            ours          = runner.compute(threads, x);
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        },
        [&] { return torch_ready ? torch.run_ms() : -1.0; });
    const double flop = vx_bench::counted_product_flop([&] { runner.compute(threads, x); });
    vx_bench::print_thread_scaling(
        "tile", [&](int t) { return vx_bench::timed_ms([&] { runner.compute(t, x); }); }, torch, torch_ready,
        threads);
    runner.runner_end();
    vx_bench::print_load("at end");
    if (ours.shape() != out_shape) {
        std::printf("our upscale failed\n");
        return 1;
    }
    std::printf("ours:                 %9.1f ms/tile  %7.3f s/output megapixel\n", ms.ours, ms.ours / 1000.0 / megapixels);
    vx_bench::print_throughput("tile", flop, ms.ours, torch_ready ? ms.peer : 0.0, threads);
    if (!torch_ready || ms.peer <= 0.0) {
        std::printf("torch: not available\n");
    } else {
        const std::string diff = vx_bench::peer_output_diff(torch, data, ours.shape(), ours.values());
        std::printf("torch (float32): %9.1f ms/tile  %7.3f s/output megapixel  (%s)\n", ms.peer,
                    ms.peer / 1000.0 / megapixels, diff.c_str());
        std::printf("ours/torch: %.2f (goal at most 0.70: %s)\n", ms.ours / ms.peer,
                    ms.ours / ms.peer <= 0.70 ? "met" : "missed");
    }
    ggml_backend_buffer_free(buffer); // the runner's weights; the runner goes after
    return 0;
}
