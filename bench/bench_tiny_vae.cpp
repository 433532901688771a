// The per-step preview cost of the tiny image autoencoder: decoding one SD
// 1.x latent of 64 x 64 (a 512 x 512 image) through the runner on the CPU
// back-end, with random F16 weights. Prints the median ms of the public
// decode (which releases the compute buffers after each call, as previews
// do) and of the decode worker that keeps them, each in turns with the same
// decoder in torch (float32, same weights and latent, same thread count)
// through bench/bench_tiny_vae.py, and prints the median ours/torch with its
// range and how far the outputs differ.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "core/graph/ggml_extend_backend.h"
#include "veltrix.h"
#include "model/vae/tae.h"
#include "support/test_residency_manager.h"

namespace {

constexpr int     kThreads = 8;
constexpr int     kRuns    = 5;
constexpr int64_t kSide    = 64;
constexpr int64_t kLatentC = 4;
const std::string kPrefix  = "tae.decoder.layers.";

} // namespace

int main() {
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(kThreads);
    std::printf("tiny image autoencoder: decode of a %lldx%lldx%lld latent to %lldx%lld pixels, F16 weights, "
                "%d threads, median of %d runs\n",
                (long long)kSide, (long long)kSide, (long long)kLatentC, (long long)(8 * kSide),
                (long long)(8 * kSide), kThreads, kRuns);
    vx_bench::print_load_average();

    // The weights in one CPU buffer, resident for the whole run.
    auto                 manager = std::make_shared<vx_test::TestResidencyManager>();
    TinyImageAutoEncoder tae(backend, {}, "decoder.layers", true, VERSION_SD1, manager);
    const auto [tensors, buffer, bytes] = vx_bench::resident_weights(tae, *manager, backend);

    std::mt19937                          rng(20240917);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const auto& [name, t] : tensors) {
        // Kernels scaled by their fan-in so that activations stay of order one.
        const float a = ggml_n_dims(t) >= 2 ? std::sqrt(3.0f / float(t->ne[0] * t->ne[1] * t->ne[2])) : 0.2f;
        std::vector<float> v(ggml_nelements(t));
        for (float& e : v) {
            e = a * u(rng);
        }
        vx_bench::set_tensor_f32(t, v);
    }
    vx::Tensor<float> z({kSide, kSide, kLatentC, 1});
    for (float& e : z.values()) {
        e = 2.0f * u(rng);
    }

    // The peer reads the weights and the latent; our output goes to it after the timing.
    vx_bench::TorchPeer torch("bench_tiny_vae.py", kThreads);
    const bool torch_ready = vx_bench::load_file_peer(torch, "bench_tiny_vae", [&](FILE* f) {
        for (const auto& [name, t] : tensors) {
            vx_bench::write_array(f, name.substr(kPrefix.size()), vx_bench::extents(t), vx_bench::tensor_f32(t));
        }
        vx_bench::write_array(f, "z", {kSide, kSide, kLatentC, 1}, z.values());
    });

    vx::Tensor<float>        ours;
    const vx_bench::PairedMs released = vx_bench::paired_with_peer(
        kRuns, [&] { ours = tae.decode(kThreads, z, vx::TilingConfig{}, false, false, false, true); }, torch,
        torch_ready, "ours/torch, released");
    const vx_bench::PairedMs kept = vx_bench::paired_with_peer(
        kRuns, [&] { ours = tae.decode(kThreads, z, vx::TilingConfig{}, false, false, false, true, false); },
        torch, torch_ready, "ours/torch, kept");

    tae.runner_end();
    if (ours.shape() != vx::TensorShape{8 * kSide, 8 * kSide, 3, 1}) {
        std::printf("decode failed\n");
        return 1;
    }
    std::printf("ours, buffers released after each decode: %8.1f ms\n", released.ours);
    std::printf("ours, buffers kept between decodes:       %8.1f ms\n", kept.ours);
    if (released.peer <= 0.0) {
        ggml_backend_buffer_free(buffer);
        std::printf("torch: not available\n");
        return 0;
    }
    const std::string diff = vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_tiny_vae"),
                                                        {8 * kSide, 8 * kSide, 3, 1}, ours.values());
    ggml_backend_buffer_free(buffer);
    std::printf("torch (float32):                     %8.1f ms  (%s)\n", released.peer, diff.c_str());
    std::printf("goal: ours/torch <= 0.70 -> %s (released, median)\n", released.ratio.median <= 0.70 ? "met" : "missed");
    return 0;
}
