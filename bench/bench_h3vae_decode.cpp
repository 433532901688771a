// ZoduRuv-U3 autoencoder decoder on the CPU back-end: the transformer decoder
// (hidden 512, 4 blocks, 4 frames a patch, F32 random weights) on a latent of
// 32x32x10, with windowed attention (aligned and shifted grids by turns, 34
// frames out) and with full attention over all 10240 tokens (40 frames out).
// Prints the median ms of one graph computation and the peak resident memory
// of each decoder, each timed in turns with the same decoder (same weights,
// latent, rotary tables and thread count) in torch (float32,
// bench/bench_h3vae_decode.py), the median ours/torch with its range and how
// far the outputs differ. The load average comes first: figures are only comparable within
// one run.
// Usage: bench_h3vae_decode [runs, 1] [threads, 8] [latent side, 32] [latent frames, 10] [flash attention 0/1, 0]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "model/vae/minimax_h3/minimax_h3_vae_decoder.h"

namespace {

struct Result {
    vx_bench::PairedMs ms;
    double             peak = -1.0;
    std::vector<float> out;
};

// One decode graph of `decoder` on z [W, H, T, 24], timed in turns with the
// peer's run `name` of the same decoder.
Result run_decoder(ggml_backend_t backend, bool flash, MiniMaxH3VAE::Decoder& decoder,
                   const MiniMaxH3VAE::MiniMaxH3VAEConfig& config,
                   const vx::Tensor<float>& z, const vx::Tensor<float>& rope, const vx::Tensor<float>& rope_shifted,
                   int runs, vx_bench::TorchPeer& torch, bool torch_ready, const std::string& name) {
    const int64_t W = z.shape()[0], H = z.shape()[1], T = z.shape()[2];
    static const float mean[3] = {0.485f, 0.456f, 0.406f}, stdev[3] = {0.229f, 0.224f, 0.225f};
    vx_bench::TimedGraph g(backend, flash, 262144);
    ggml_context*        ctx = g.rc.ggml_ctx;
    auto f32 = [&](const vx::Tensor<float>& t, int64_t a, int64_t b, int64_t c, int64_t d) {
        ggml_tensor* x = g.input(GGML_TYPE_F32, a, b, c * d, t.values().data());
        return ggml_reshape_4d(ctx, x, a, b, c, d);
    };
    ggml_tensor* zt = f32(z, W, H, T, 24);
    ggml_tensor* im = ggml_reshape_4d(ctx, g.input(GGML_TYPE_F32, 1, 1, 3, mean), 1, 1, 1, 3);
    ggml_tensor* is = ggml_reshape_4d(ctx, g.input(GGML_TYPE_F32, 1, 1, 3, stdev), 1, 1, 1, 3);
    ggml_tensor* pe = f32(rope, 2, 2, rope.shape()[2], rope.shape()[3]);

    MiniMaxH3VAE::SolAttentionPlan aligned(W, H, config.sol ? T : 0, false), shifted(W, H, config.sol ? T : 0, true);
    MiniMaxH3VAE::SolInputsPair    inputs;
    std::vector<int32_t>           rows;
    ggml_tensor*                   pe_shifted = nullptr;
    if (config.sol) {
        pe_shifted = f32(rope_shifted, 2, 2, rope_shifted.shape()[2], rope_shifted.shape()[3]);
        auto bind  = [&](const vx::Tensor<int>& t) {
            const auto& s = t.shape();
            return g.input(GGML_TYPE_I32, s[0], s.size() > 1 ? s[1] : 1, 1, t.values().data());
        };
        inputs = {aligned.bind(bind), shifted.bind(bind)};
        rows.resize(std::max<int64_t>(rope_shifted.shape()[3], 3 * MiniMaxH3VAE::decoded_frames(T, 4)));
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i] = static_cast<int32_t>(i);
        }
        inputs[0].row_index = inputs[1].row_index =
            g.input(GGML_TYPE_I32, static_cast<int64_t>(rows.size()), 1, 1, rows.data());
    }
    ggml_tensor* y = decoder.forward(&g.rc, zt, pe, pe_shifted, config.sol ? &inputs : nullptr, im, is);
    Result       r;
    const bool   peak_ok = vx_bench::reset_peak_rss();
    r.ms = g.time_against(y, runs, &r.out, torch, torch_ready, ("ours/torch (" + name + ")").c_str(),
                          "run " + name);
    r.peak               = peak_ok ? vx_bench::status_mib("VmHWM") : -1.0;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 1);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    const int side    = vx_bench::count_arg(argc, argv, 3, 32);
    const int frames  = vx_bench::count_arg(argc, argv, 4, 10);
    const bool flash  = argc > 5 && std::atoi(argv[5]) != 0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vx_bench::print_load_average();
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    std::mt19937            rng(2026);
    const vx::Tensor<float> z = vx_bench::random_tensor({side, side, frames, 24}, rng);
    std::printf("ZoduRuv-U3 decoder (hidden 512, 4 blocks, 4 frames a patch, F32), latent %dx%dx%d, %d threads, "
                "median of %d after a warm-up, flash attention %s\n",
                side, side, frames, threads, std::max(runs, vx_bench::kMinPairedRuns), flash ? "on" : "off");

    // Both decoders with their weights and tables, windowed ("sol") and full.
    struct Variant {
        std::string                         name;
        MiniMaxH3VAE::MiniMaxH3VAEConfig    config;
        std::unique_ptr<MiniMaxH3VAE::Decoder> decoder;
        ggml_context*                       wctx    = nullptr;
        ggml_backend_buffer_t               weights = nullptr;
        std::map<std::string, ggml_tensor*> tensors;
        vx::Tensor<float>                   rope, shifted;
    };
    std::vector<Variant> variants(2);
    for (size_t i = 0; i < variants.size(); ++i) {
        Variant& v            = variants[i];
        v.name                = i == 0 ? "sol" : "full";
        v.config.hidden_size  = 512;
        v.config.layers       = 4;
        v.config.patch_size_t = 4;
        v.config.sol          = i == 0;
        v.decoder             = std::make_unique<MiniMaxH3VAE::Decoder>(v.config);
        v.wctx                = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true});
        v.decoder->init(v.wctx, {}, v.name + ".decoder");
        v.decoder->get_param_tensors(v.tensors, v.name + ".decoder");
        v.weights = ggml_backend_alloc_ctx_tensors(v.wctx, backend);
        vx_bench::fill_random_weights(v.tensors, rng);
        v.rope    = MiniMaxH3VAE::build_rope(v.config, side, side, frames, false);
        v.shifted = MiniMaxH3VAE::build_rope(v.config, side, side, frames, true);
    }

    // The peer reads both decoders' weights, the latent and the tables; our outputs go to it after the timing.
    vx_bench::TorchPeer torch("bench_h3vae_decode.py", threads);
    double              torch_rss   = 0.0;
    const bool          torch_ready = vx_bench::load_named_peer(
        torch, "bench_h3vae_decode",
        [&](FILE* f) {
            vx_bench::write_array(f, "latent", {side, side, frames, 24}, z.values());
            for (const Variant& v : variants) {
                vx_bench::write_weights(f, v.tensors, 0); // "sol.decoder.…", "full.decoder.…"
                vx_bench::write_array(f, v.name + ".rope", {2, 2, 24, v.rope.shape()[3]}, v.rope.values());
                vx_bench::write_array(f, v.name + ".rope_shifted", {2, 2, 24, v.shifted.shape()[3]},
                                      v.shifted.values());
            }
        },
        &torch_rss);

    std::vector<Result> results;
    for (const Variant& v : variants) {
        results.push_back(
            run_decoder(backend, flash, *v.decoder, v.config, z, v.rope, v.shifted, runs, torch, torch_ready, v.name));
        const int64_t out_frames = v.config.sol ? MiniMaxH3VAE::decoded_frames(frames, 4) : 4 * frames;
        std::printf("%-5s %3lld frames out: %10.1f ms  peak RSS %8.1f MiB\n", v.name.c_str(),
                    static_cast<long long>(out_frames), results.back().ms.ours, results.back().peak);
    }
    for (Variant& v : variants) {
        ggml_backend_buffer_free(v.weights);
        ggml_free(v.wctx);
    }
    if (!torch_ready) {
        return 0;
    }
    std::printf("torch (float32, %d threads): sol %.1f ms, full %.1f ms, "
                "peak RSS of the python process %.1f MiB\n",
                threads, results[0].ms.peer, results[1].ms.peer, torch_rss);
    for (size_t i = 0; i < variants.size(); ++i) {
        const Variant&    v          = variants[i];
        const int64_t     out_frames = v.config.sol ? MiniMaxH3VAE::decoded_frames(frames, 4) : 4 * frames;
        const std::string diff       = vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_h3vae_decode"),
                                                                  {16 * side, 16 * side, out_frames, 3},
                                                                  results[i].out, v.name);
        std::printf("outputs (%s): %s\n", v.name.c_str(), diff.c_str());
        std::printf("ours/torch (%s): %.2f median (goal <= 0.70: %s)\n", v.name.c_str(), results[i].ms.ratio.median,
                    results[i].ms.ratio.median <= 0.7 ? "met" : "missed");
    }
    vx_bench::print_load_average();
    return 0;
}
