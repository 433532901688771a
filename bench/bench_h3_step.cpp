// One denoising step of a ZoduRuv-U3-shaped audio-video transformer through
// its runner: 2 blocks and the 2-block token refiner at width 1024 (8 heads
// of 128, feed-forward 2816), a 1536-wide prompt of 512 tokens, a 32 x 32 x 5
// video latent of 24 channels (1,280 video tokens) with 20 stereo audio
// frames of 32 channels packed behind it, random F16 weights, on the CPU
// back-end. The same step runs in torch (float32, the same weight
// values, the same thread count) through bench/bench_h3_step.py as a child
// process, timed in turns with ours. Prints the median ms per step of both,
// ours/torch and how far the outputs differ.
//
// To keep the data file small block 1 holds the values of block 0 (in the
// refiner too); the peer copies them into weights of its own.
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "model/diffusion/minimax_h3/minimax_h3_runner.h"
#include "support/block_catalogue.h"
#include "support/test_residency_manager.h"

namespace {

constexpr int64_t kSide = 32, kFrames = 5, kText = 512, kAudioFrames = 20;
constexpr float kTimestep = 700.f, kSamplerShift = 12.f, kModelShift = 3.f;
const std::string kPrefix = "model.diffusion_model";

MiniMaxH3::Config bench_config() {
    MiniMaxH3::Config c;
    c.hidden          = 1024;
    c.layers          = 2;
    c.refiner_layers  = 2;
    c.heads           = 8;
    c.head_dim        = 128;
    c.ffn             = 2816;
    c.text_dim        = 1536;
    c.time_hidden_dim = 1024;
    c.time_embed_dim  = 512;
    return c;
}

// Every parameter of the network; matrices F16 as in a half-precision
// checkpoint, except the patch projections, which the network keeps F32.
TensorStorageMap catalogue(const MiniMaxH3::Config& c) {
    TensorStorageMap out = vx_test::block_catalogue(MiniMaxH3::MiniMaxH3Transformer3DModel(c), kPrefix);
    for (auto& [name, storage] : out) {
        if (storage.n_dims == 2 && name.find("patch_proj") == std::string::npos) {
            storage.type = GGML_TYPE_F16;
        }
    }
    return out;
}

// Block 1 of the stack and of the refiner takes block 0's values.
std::string shared_name(const std::string& name) {
    for (const std::string group : {kPrefix + ".blocks.", kPrefix + ".token_refiner.blocks."}) {
        if (name.compare(0, group.size(), group) == 0) {
            return group + "0" + name.substr(name.find('.', group.size()));
        }
    }
    return name;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    auto manager = std::make_shared<vx_test::TestResidencyManager>();
    MiniMaxH3::MiniMaxH3Runner runner(backend, catalogue(bench_config()), kPrefix, manager, nullptr);
    const auto [tensors, buffer, bytes] = vx_bench::resident_weights(runner, kPrefix, *manager, backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    const MiniMaxH3::Config& c = runner.config;
    const int64_t plane        = kSide * kSide * kFrames;
    const int64_t audio_values = c.audio_latent_channels * 2 * kAudioFrames;
    const int64_t channels     = c.video_latent_channels + (audio_values + plane - 1) / plane;
    std::printf("ZoduRuv-U3 step: %lld blocks + %lld refiner blocks x %lld wide, %lld heads of %lld, feed-forward "
                "%lld, %lld text tokens (%lld wide), a %lldx%lldx%lld latent (%lld video tokens) with %lld audio "
                "frames, %.2f GB of weights, %d threads, median of %d runs\n",
                (long long)c.layers, (long long)c.refiner_layers, (long long)c.hidden, (long long)c.heads,
                (long long)c.head_dim, (long long)c.ffn, (long long)kText, (long long)c.text_dim, (long long)kSide,
                (long long)kSide, (long long)kFrames, (long long)(plane / 4), (long long)kAudioFrames, bytes / 1e9,
                threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20261218);
    const std::map<std::string, ggml_tensor*> distinct =
        vx_bench::fill_shared_random_weights(tensors, shared_name, rng);
    vx::Tensor<float> x = vx_bench::random_tensor({kSide, kSide, kFrames, channels}, rng);
    for (int64_t i = c.video_latent_channels * plane + audio_values; i < x.numel(); ++i) {
        x.values()[static_cast<size_t>(i)] = 0.f; // the packing's zero fill
    }
    const vx::Tensor<float> context = vx_bench::random_tensor({c.text_dim, kText}, rng);
    const vx::Tensor<float> t({1}, {kTimestep});

    MiniMaxH3Extra extra;
    extra.audio_length   = static_cast<int32_t>(kAudioFrames);
    extra.sampling_shift = kSamplerShift;
    extra.model_shift    = kModelShift;
    extra.sigma_next     = std::numeric_limits<float>::quiet_NaN();
    DiffusionParams params;
    params.x         = &x;
    params.timesteps = &t;
    params.context   = &context;
    params.extra     = extra;

    const std::string data = vx_bench::peer_data_path("bench_h3_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        for (const auto& [name, w] : distinct) {
            vx_bench::write_array(f, name.substr(kPrefix.size() + 1), vx_bench::extents(w), vx_bench::tensor_f32(w));
        }
        vx_bench::write_array(f, "x", x.shape(), x.values());
        vx_bench::write_array(f, "context", context.shape(), context.values());
        vx_bench::write_array(f, "step", {5}, {kTimestep, kSamplerShift, kModelShift, float(kAudioFrames),
                                               float(c.audio_latent_channels)});
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_h3_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(c.layers));
    std::remove(data.c_str());

    // Ours warmed up first (it sizes the buffers), as the peer's load step is.
    vx::Tensor<float> ours = runner.compute(threads, params);
    const vx_bench::PairedMs ms = vx_bench::paired_median_ms(
        runs,
        [&] {
            const auto t0 = std::chrono::steady_clock::now();
            ours          = runner.compute(threads, params);
            return ms_since(t0);
        },
        [&] { return torch_ready ? torch.run_ms() : -1.0; });
    vx_bench::print_load("at end");
    if (ours.shape() != x.shape()) {
        std::printf("our step failed\n");
        return 1;
    }
    std::printf("ours:         %8.1f ms/step\n", ms.ours);
    if (!torch_ready || ms.peer <= 0.0) {
        std::printf("torch: not available\n");
    } else {
        const std::string diff = vx_bench::peer_output_diff(torch, data, ours.shape(), ours.values());
        std::printf("torch (fp32): %8.1f ms/step  (%s)\n", ms.peer, diff.c_str());
        std::printf("ours/torch: %.2f (goal at most 0.70: %s)\n", ms.ours / ms.peer,
                    ms.ours / ms.peer <= 0.70 ? "met" : "missed");
    }
    runner.runner_end();
    ggml_backend_buffer_free(buffer);
    return 0;
}
