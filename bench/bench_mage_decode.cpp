// The Mage autoencoder's decoder at its released widths (hidden 384, 21
// modulated blocks, the latent feature network and the per-pixel head) on
// the CPU back-end: one evaluation of the diffusion decoder turns a 64x64x128
// latent into a 1024x1024 image. Weights are random (the name-seeded
// generator of the tests; linear and convolution weights F16, vectors F32).
// Times the public decode call in turns with the same decoder (same
// weights, latent, patch basis and thread count) in torch (float32,
// bench/bench_mage_decode.py) and prints the median seconds of each, the
// median ours/torch with its range, and how far the raw outputs differ. The machine's load average comes first:
// the figures are only comparable within one run.
// Usage: bench_mage_decode [runs, 3] [threads, 8] [latent side, 64]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_common.h"
#include "model/vae/mage_flow/mage_flow_vae.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace {

const std::string kPrefix = "first_stage_model";

// Every two-dimensional (linear) weight of the tree stored as F16, as in a
// half-precision file; the convolution kernels are F16 already.
TensorStorageMap f16_linear_catalogue() {
    MageFlowVAE::MageFlowVAEModel shape;
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    shape.init(scratch, TensorStorageMap{}, kPrefix);
    std::map<std::string, ggml_tensor*> all;
    shape.get_param_tensors(all, kPrefix);
    TensorStorageMap catalogue;
    for (const auto& [name, t] : all) {
        if (ggml_n_dims(t) == 2) {
            catalogue[name] = TensorStorage(name, GGML_TYPE_F16, t->ne, 2, 0);
        }
    }
    ggml_free(scratch);
    return catalogue;
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    const int side    = vx_bench::count_arg(argc, argv, 3, 64);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vx_bench::log_warnings_to_stderr();
    vx_bench::print_load("at start");
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    auto manager       = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented = false;
    MageFlowVAE::MageFlowVAERunner vae(backend, f16_linear_catalogue(), kPrefix, manager);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(vae.params_ctx, backend);
    if (weights == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    uint64_t decoder_bytes = 0;
    for (const auto& [name, t] : tensors) {
        vx_bench::set_from_f32(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        manager->register_param(t, backend, true);
        if (name.compare(0, kPrefix.size() + 10, kPrefix + ".pipeline.") == 0) {
            decoder_bytes += ggml_nbytes(t);
        }
    }
    std::printf("Mage diffusion decoder (released widths), %dx%dx128 latent -> %dx%d, %.1f MiB of weights, "
                "%d threads, median of %d\n",
                side, side, side * 16, side * 16, decoder_bytes / (1024.0 * 1024.0), threads, runs);
    const vx::Tensor<float> z({side, side, 128, 1},
                              vx_test::fixture_values("bench.mage.latent", int64_t(side) * side * 128, -2, 2));

    // Raw output for the comparison with torch.
    const vx::Tensor<float> raw = vae._compute(threads, z, true);
    vae.runner_end();
    if (raw.empty()) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    // Ours and the peer in turns; the peer's set-up decodes once and writes its raw output.
    const std::string out_path = "/tmp/bench_mage_decode_torch_" + std::to_string(getpid()) + ".f32";
    vx_bench::TorchPeer torch("bench_mage_decode.py", threads, {std::to_string(side), out_path});
    const std::string setup     = torch.ask("setup");
    double            torch_rss = 0.0;
    const bool        torch_ready = std::sscanf(setup.c_str(), "ready %lf", &torch_rss) == 1;
    bool ok = true;
    const vx_bench::PairedMs ms = vx_bench::paired_with_peer(
        runs, [&] { ok = ok && !vae.decode(threads, z, {}, false, false, false, true).empty(); }, torch,
        torch_ready);
    if (!ok) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    std::printf("ours (F16 weights): %.3f s\n", ms.ours / 1000.0);
    vx_bench::print_throughput(
        "decode", vx_bench::counted_product_flop([&] { vae.decode(threads, z, {}, false, false, false, true); }),
        ms.ours, torch_ready ? ms.peer : 0.0, threads);
    vx_bench::print_thread_scaling(
        "decode",
        [&](int t) { return vx_bench::timed_ms([&] { vae.decode(t, z, {}, false, false, false, true); }); }, torch,
        torch_ready, threads);
    if (!torch_ready || ms.peer <= 0.0) {
        std::printf("torch peer: %s\n", setup.empty() ? "not available" : setup.c_str());
        return 0;
    }
    std::vector<float> torch_out(raw.values().size());
    std::ifstream in(out_path, std::ios::binary);
    in.read(reinterpret_cast<char*>(torch_out.data()), std::streamsize(torch_out.size() * sizeof(float)));
    const bool read_ok = static_cast<bool>(in);
    std::remove(out_path.c_str());
    std::printf("torch (float32, %d threads): %.3f s, peak RSS of the python process %.1f MiB\n", threads,
                ms.peer / 1000.0, torch_rss);
    if (read_ok) {
        double max_diff = 0.0, peak = 0.0;
        for (size_t i = 0; i < torch_out.size(); i++) {
            max_diff = std::max(max_diff, std::fabs(double(raw.values()[i]) - double(torch_out[i])));
            peak     = std::max(peak, std::fabs(double(torch_out[i])));
        }
        std::printf("raw outputs: max |ours - torch| = %.3g (%.2g of the peak %.3g)\n", max_diff, max_diff / peak,
                    peak);
    }
    vx_bench::print_load("at end");
    std::printf("ours/torch: %.2f median (goal <= 0.70: %s)\n", ms.ratio.median, ms.ratio.median <= 0.7 ? "met" : "MISSED");
    return 0;
}
