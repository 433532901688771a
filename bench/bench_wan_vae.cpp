// Wan autoencoder decode on the CPU back-end: the full-size 16-channel
// decoder (the Wan 2.x layout, F16 convolution kernels, random weights)
// turns a 64x64x16 latent into a 512x512 image, and a clip of 2 latent
// frames of that size into 5 frames, the clip whole and in stateful
// temporal tiles of 2 latent frames (one tile unless the clip is made
// longer: 5 latent frames split into 3 tiles, but a whole decode of them at
// this size takes well over 10 GB). Prints the median seconds of the public
// decode call (which frees its compute buffers after every call, as the
// engine's does) and the peak resident memory of each mode, each timed in
// turns with the same decoder (same weights, latents and thread count) in
// torch (float32, bench/bench_wan_vae.py), the median ours/torch with
// its range and how far the raw image outputs differ. The load average comes first: figures are only
// comparable within one run.
// Usage: bench_wan_vae [runs per mode, 1] [latent side, 64] [clip latent frames, 2] [threads, 8]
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
#include "model/vae/wan/wan_vae.h"
#include "support/test_residency_manager.h"

namespace {

// Convolution kernels in +-sqrt(3 / fan-in) (a 3-D kernel [kw, kh, kt, in·out]
// counts sqrt(in·out) input channels), norm gains in 1 +- 0.1, biases in +-0.1.
void fill_weights(const std::map<std::string, ggml_tensor*>& tensors) {
    std::mt19937 rng(2026);
    for (const auto& [name, t] : tensors) {
        const bool gain = name.size() > 6 && name.compare(name.size() - 6, 6, ".gamma") == 0;
        float a         = 0.1f;
        if (ggml_n_dims(t) >= 2) {
            const bool flat_3d = ggml_n_dims(t) == 4 && t->ne[2] <= 3 && name.find("to_qkv") == std::string::npos &&
                                 name.find("proj.") == std::string::npos &&
                                 name.find("resample.1") == std::string::npos;
            const double in = flat_3d ? std::sqrt(double(t->ne[3])) : 1.0;
            a               = float(std::sqrt(3.0 / (double(t->ne[0] * t->ne[1] * t->ne[2]) * in)));
        }
        std::uniform_real_distribution<float> u(-a, a);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (float& x : v) {
            x = gain ? 1.0f + u(rng) : u(rng);
        }
        vx_bench::set_tensor_f32(t, v);
    }
}

vx::Tensor<float> latent(vx::TensorShape shape, uint32_t seed) {
    std::mt19937 rng(seed);
    return vx_bench::random_tensor(std::move(shape), rng);
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 1);
    const int side    = argc > 2 ? std::max(8, std::atoi(argv[2])) : 64;
    const int frames  = argc > 3 ? std::max(2, std::atoi(argv[3])) : 2;
    const int threads = vx_bench::count_arg(argc, argv, 4, 8);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vx_bench::print_load_average();
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    auto manager       = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented = false;
    WAN::WanVAERunner vae(backend, {}, "first_stage_model", true, VERSION_WAN2, manager);
    const auto [tensors, weights, bytes] = vx_bench::resident_weights(vae, *manager, backend);
    fill_weights(tensors);
    const double rss_weights = vx_bench::status_mib("VmRSS");
    std::printf("Wan 2.x decoder (16 channels, F16 kernels), %d threads, median of %d after a warm-up\n", threads,
                runs);
    std::printf("weights: %.1f MiB (RSS %.1f MiB with them)\n",
                double(ggml_backend_buffer_get_size(weights)) / (1024.0 * 1024.0), rss_weights);

    const vx::Tensor<float> image = latent({side, side, 16, 1}, 1);
    const vx::Tensor<float> clip  = latent({side, side, frames, 16, 1}, 2);
    const vx::Tensor<float> raw   = vae._compute(threads, image, true);
    vae.runner_end();
    if (raw.empty()) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }

    // The peer reads the weights and both latents; our image output goes to it after the timing.
    vx_bench::TorchPeer torch("bench_wan_vae.py", threads);
    double              torch_rss   = 0.0;
    const bool          torch_ready = vx_bench::load_named_peer(
        torch, "bench_wan_vae",
        [&](FILE* f) {
            vx_bench::write_weights(f, tensors, std::string("first_stage_model.").size());
            vx_bench::write_array(f, "latent_image", image.shape(), image.values());
            vx_bench::write_array(f, "latent_clip", {side, side, frames, 16}, clip.values());
        },
        &torch_rss);

    std::vector<vx_bench::DecodeMode> modes = {
        {"image " + std::to_string(side * 8) + "x" + std::to_string(side * 8) + ", whole", "run image"},
        {"clip of " + std::to_string(frames) + " latent frames (" + std::to_string(1 + 4 * (frames - 1)) +
             " frames), whole",
         "run clip"},
        {"clip, temporal tiles of 2", "run clip"},
    };
    const bool ok = vx_bench::time_decode_modes(modes, runs, torch, torch_ready, [&](size_t mode) {
        vx::TilingConfig tiling;
        tiling.temporal_tiling   = mode == 2;
        tiling.extra_tiling_args = mode == 2 ? "temporal_tile_frames=2" : "temporal_tile_frames=1";
        return !vae.decode(threads, mode == 0 ? image : clip, tiling, true, false, false, true).empty();
    });
    if (!ok) {
        return 1;
    }
    if (!torch_ready) {
        return 0;
    }
    std::printf("torch (float32, %d threads): image %.2f s, clip %.2f s, peak RSS of the python process %.1f MiB\n",
                threads, modes[0].ms.peer / 1000.0, modes[1].ms.peer / 1000.0, torch_rss);
    const std::string diff = vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_wan_vae"),
                                                        {side * 8, side * 8, 1, 3}, raw.values(), "image");
    std::printf("raw image outputs: %s\n", diff.c_str());
    for (const vx_bench::DecodeMode& m : modes) {
        std::printf("ours/torch (%s): %.2f median (goal <= 0.70: %s)\n", m.name.c_str(), m.ms.ratio.median,
                    m.ms.ratio.median <= 0.7 ? "met" : "missed");
    }
    vx_bench::print_load_average();
    return 0; // the weights' buffer goes with the process, after the runner
}
