// LTX video autoencoder decode on the CPU back-end: the decoder at real widths
// (conv_in 128 -> 1024; five residual layers at 1024, 512, 256 and 128
// between three depth-to-space stages in time and space; timestep-
// conditioned; F16 convolution kernels, random weights) turns a 16x16x10
// latent into 73 frames of 512x512, whole and in streaming temporal tiles of
// 4 latent frames with 1 frame of overlap. Prints the median seconds of the
// public decode call (which frees its compute buffers after every call, as
// the engine's does) and the peak resident memory of each mode, each timed
// in turns with the whole decode (same weights, latent and thread count) in
// torch (float32, bench/bench_ltx_vae.py), the median ours/torch with
// its range and how far the outputs differ. The load average comes first: figures are only comparable
// within one run.
// Usage: bench_ltx_vae [runs per mode, 1] [latent side, 16] [latent frames, 10] [threads, 8]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "model/vae/ltxav/ltxav_video_vae_runner.h"
#include "support/test_residency_manager.h"

namespace {

const std::string kPrefix = "first_stage_model";

// The decoder's catalogue entries the stage discovery reads (bias lengths).
TensorStorageMap decoder_catalogue() {
    TensorStorageMap cat;
    auto add = [&](const std::string& name, int64_t n) {
        const std::string full = kPrefix + "." + name;
        const int64_t ne[1]    = {n};
        cat[full]              = TensorStorage(full, GGML_TYPE_F32, ne, 1, 0);
    };
    add("decoder.conv_in.conv.bias", 1024);
    const int64_t widths[] = {1024, 512, 256, 128};
    for (int s = 0; s < 4; ++s) {
        const std::string res = "decoder.up_blocks." + std::to_string(2 * s);
        for (int j = 0; j < 5; ++j) {
            add(res + ".res_blocks." + std::to_string(j) + ".conv1.conv.bias", widths[s]);
        }
        if (s < 3) { // time and space x2, width halved
            add("decoder.up_blocks." + std::to_string(2 * s + 1) + ".conv.conv.bias", widths[s] * 4);
        }
    }
    add("decoder.conv_out.conv.bias", 48);
    add("decoder.timestep_scale_multiplier", 1);
    return cat;
}

// Convolution kernels [kw, kh, kt, in·out] and linear weights in
// +-sqrt(3 / fan-in); statistics' standard deviations and the timestep scale
// in 1 +- 0.1; everything else in +-0.1.
void fill_weights(const std::map<std::string, ggml_tensor*>& tensors) {
    std::mt19937 rng(2026);
    for (const auto& [name, t] : tensors) {
        const bool unit = name.find("std-of-means") != std::string::npos ||
                          name.find("timestep_scale_multiplier") != std::string::npos;
        float a = 0.1f;
        if (ggml_n_dims(t) == 4) {
            // in·out = ne[3]; in of a kernel with out = in or more: sqrt is close enough at these widths
            a = float(std::sqrt(3.0 / (27.0 * std::sqrt(double(t->ne[3])))));
        } else if (ggml_n_dims(t) == 2 && name.find("scale_shift_table") == std::string::npos) {
            a = float(std::sqrt(3.0 / double(t->ne[0])));
        }
        std::uniform_real_distribution<float> u(-a, a);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (float& x : v) {
            x = unit ? 1.0f + u(rng) : u(rng);
        }
        vx_bench::set_tensor_f32(t, v);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 1);
    const int side    = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
    const int frames  = argc > 3 ? std::max(2, std::atoi(argv[3])) : 10;
    const int threads = vx_bench::count_arg(argc, argv, 4, 8);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vx_bench::print_load_average();
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    auto manager       = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented = false;
    LTXAVVAE::LTXVideoVAERunner vae(backend, decoder_catalogue(), kPrefix, true, VERSION_LTXAV, manager);
    const auto [tensors, weights, bytes] = vx_bench::resident_weights(vae, *manager, backend);
    fill_weights(tensors);
    std::printf("LTX video decoder (128 -> 1024/512/256/128, timestep-conditioned, F16 kernels), %d threads, "
                "median of %d after a warm-up\n",
                threads, runs);
    std::printf("weights: %.1f MiB (RSS %.1f MiB with them)\n",
                double(ggml_backend_buffer_get_size(weights)) / (1024.0 * 1024.0), vx_bench::status_mib("VmRSS"));

    std::mt19937 rng(1);
    const vx::Tensor<float> z   = vx_bench::random_tensor({side, side, frames, 128, 1}, rng);
    const vx::Tensor<float> raw = vae._compute(threads, z, true);
    vae.runner_end();
    if (raw.empty()) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }

    // The peer reads the weights and the latent; our whole decode goes to it after the timing.
    vx_bench::TorchPeer torch("bench_ltx_vae.py", threads);
    double              torch_rss   = 0.0;
    const bool          torch_ready = vx_bench::load_named_peer(
        torch, "bench_ltx_vae",
        [&](FILE* f) {
            vx_bench::write_weights(f, tensors, kPrefix.size() + 1);
            vx_bench::write_array(f, "latent", {side, side, frames, 128}, z.values());
        },
        &torch_rss);

    const int out_frames = 1 + 8 * (frames - 1);
    std::vector<vx_bench::DecodeMode> modes = {
        {std::to_string(side * 32) + "x" + std::to_string(side * 32) + "x" + std::to_string(out_frames) + ", whole",
         "run whole"},
        {"streaming, tiles of 4 latent frames, overlap 1", "run whole"},
    };
    const bool ok = vx_bench::time_decode_modes(modes, runs, torch, torch_ready, [&](size_t mode) {
        vx::TilingConfig tiling;
        tiling.temporal_tiling   = mode == 1;
        tiling.extra_tiling_args = "temporal_tile_frames=4,temporal_tile_overlap=1";
        return !vae.decode(threads, z, tiling, true, false, false, true).empty();
    });
    if (!ok) {
        return 1;
    }
    if (!torch_ready) {
        return 0;
    }
    std::printf("torch (float32, %d threads): whole %.2f s, peak RSS of the python process %.1f MiB\n", threads,
                modes[0].ms.peer / 1000.0, torch_rss);
    const std::string diff = vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_ltx_vae"),
                                                        {side * 32, side * 32, out_frames, 3}, raw.values(), "whole");
    std::printf("whole decode outputs: %s\n", diff.c_str());
    std::printf("ours/torch (whole): %.2f median (goal <= 0.70: %s)\n", modes[0].ms.ratio.median,
                modes[0].ms.ratio.median <= 0.7 ? "met" : "missed");
    vx_bench::print_load_average();
    return 0; // the weights' buffer goes with the process, after the runner
}
