// The per-step cost of previews. A Flux latent of [128, 128, 16, 1] (a
// 1024 x 1024 image) previewed through the context's preview_image:
//  - projection mode: the latent-to-RGB projection, the 8-bit buffer and the
//    image handles handed to a callback; on the calling thread alone and on a
//    pool of kThreads; each timed in turns with the same projection in torch
//    (einsum, clamp, bytes) through bench/bench_preview.py, with the
//    median ours/torch. Goal: under 5 ms.
//  - tiny-autoencoder mode: the tiny image autoencoder (random F16 weights)
//    decodes the latent on the CPU back-end, the frame becomes 8-bit.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "core/parallel.h"
#include "core/tensor/host_tensor/helpers.h"
#include "model/vae/tae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_engine_previews.h"
#include "support/test_residency_manager.h"
#include "veltrix.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

constexpr int kThreads       = 4;
constexpr int kRuns          = 21;
constexpr int kTaeRuns       = 2;
constexpr int64_t kSide      = 128;
constexpr int64_t kChannels  = 16;
constexpr VXVersion kVersion = VERSION_FLUX;

} // namespace

int main() {
    vx_bench::log_warnings_to_stderr();
    std::printf("previews of a %lldx%lldx%lld %s latent (%lldx%lld pixels), median of %d runs\n", (long long)kSide,
                (long long)kSide, (long long)kChannels, "Flux", (long long)(8 * kSide), (long long)(8 * kSide), kRuns);
    vx_bench::print_load_average();

    std::mt19937 rng(20261217);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    vx::Tensor<float> latent({kSide, kSide, kChannels, 1});
    for (float& v : latent.values()) {
        v = normal(rng);
    }

    VeltrixGGML context;
    EngineInternals::runners(context).version   = kVersion;
    EngineInternals::compute(context).n_threads = kThreads;
    int shown         = 0;
    const auto callback = [&shown](int, int count, const vx_tensor_t* const*, bool, void*) { shown += count; };

    // ---- projection ------------------------------------------------------------------------
    // The torch peer projects the same latent with the same table; both
    // projections are timed in turns with it.
    const LatentProjection* table = find_latent_projection(kChannels, kVersion);
    std::vector<uint8_t> bytes(3 * kSide * kSide);
    preview_latent_video(bytes.data(), latent, table->rgb, table->bias, 1, nullptr, 0.0f);
    vx_bench::TorchPeer torch("bench_preview.py", kThreads);
    const bool torch_ready = vx_bench::load_file_peer(torch, "bench_preview", [&](FILE* f) {
        std::vector<float> rows(table->rows * 3), bias(table->bias, table->bias + 3);
        for (int32_t l = 0; l < table->rows; ++l) {
            for (int c = 0; c < 3; ++c) {
                rows[l * 3 + c] = table->rgb[l][c];
            }
        }
        vx_bench::write_array(f, "latent", {kSide, kSide, kChannels}, latent.values());
        vx_bench::write_array(f, "rows", {3, table->rows}, rows);
        vx_bench::write_array(f, "bias", {3}, bias);
    });

    int        calls   = 0;
    const auto project = [&] {
        ++calls;
        context.preview_image(1, latent, kVersion, VX_PREVIEW_PROJ, callback, nullptr, false);
    };
    const vx_bench::PairedMs inline_ms =
        vx_bench::paired_with_peer(kRuns, project, torch, torch_ready, "ours/torch, calling thread");
    vx::ParallelExecutor pool(kThreads);
    vx_bench::PairedMs   pooled_ms;
    {
        vx_test::PoolScope scope(&pool);
        pooled_ms = vx_bench::paired_with_peer(kRuns, project, torch, torch_ready, "ours/torch, pool");
    }
    if (shown != calls) {
        std::printf("projection preview failed\n");
        return 1;
    }
    std::printf("projection, calling thread only:  %8.3f ms\n", inline_ms.ours);
    std::printf("projection, pool of %d threads:    %8.3f ms\n", kThreads, pooled_ms.ours);
    std::printf("goal: projection under 5 ms -> %s\n",
                inline_ms.ours < 5.0 && pooled_ms.ours < 5.0 ? "met" : "missed");
    if (pooled_ms.peer > 0.0) {
        const std::vector<float> ours(bytes.begin(), bytes.end());
        const std::string        diff =
            vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_preview"), {3, kSide, kSide}, ours);
        std::printf("torch projection (%d threads):  %8.3f ms  (bytes: %s)\n", kThreads, pooled_ms.peer,
                    diff.c_str());
    } else {
        std::printf("torch: not available\n");
    }

    // ---- tiny autoencoder --------------------------------------------------------------------
    ggml_backend_t backend = vx_bench::cpu_backend(kThreads);
    auto manager           = std::make_shared<vx_test::TestResidencyManager>();
    auto tae = std::make_shared<TinyImageAutoEncoder>(backend, TensorStorageMap{}, "decoder.layers", true, kVersion,
                                                      manager);
    const vx_bench::ResidentWeights weights = vx_bench::resident_weights(*tae, *manager, backend);
    vx_bench::fill_random_weights(weights.tensors, rng);
    EngineInternals::runners(context).preview_vae = tae;
    shown               = 0;
    double tae_ms       = 0.0;
    {
        vx_test::PoolScope scope(&pool);
        tae_ms = vx_bench::median_ms(
            kTaeRuns, [&] { context.preview_image(1, latent, kVersion, VX_PREVIEW_TAE, callback, nullptr, false); });
    }
    EngineInternals::runners(context).preview_vae.reset();
    tae.reset();
    ggml_backend_buffer_free(weights.buffer);
    if (shown != kTaeRuns + 1) {
        std::printf("tiny-autoencoder preview failed\n");
        return 1;
    }
    std::printf("tiny autoencoder (%d threads), median of %d: %8.1f ms  (%.0fx the projection)\n", kThreads, kTaeRuns,
                tae_ms, tae_ms / pooled_ms.ours);
    return 0;
}
