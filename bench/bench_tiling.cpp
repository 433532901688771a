// Tile blending figures for a 2048x2048 decode at scale 8 (a 256x256 latent
// in 32-latent tiles overlapping by half): the time process_tiles_2d spends
// cutting tiles and blending results (the tile function's own time taken
// out), as Mpix/s of output; next to it, one 3x3 128 -> 128 convolution
// over the same 2048x2048 area on the CPU back-end (8 threads) - a single
// layer of the full-resolution stage of a KL decoder, so blend / conv is an
// upper bound of blending's share of a tiled KL decode.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_common.h"
#include "ggml-alloc.h"
#include "runtime/tiling.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Nearest x8 upsample of a [w, h, 4, 1] tile into [8w, 8h, 3, 1].
vx::Tensor<float> upsample(const vx::Tensor<float>& x) {
    const int64_t w = x.shape()[0], h = x.shape()[1];
    vx::Tensor<float> out({w * 8, h * 8, 3, 1});
    for (int64_t c = 0; c < 3; c++) {
        for (int64_t y = 0; y < h * 8; y++) {
            const float* src = x.values().data() + (c * h + y / 8) * w;
            float* dst       = out.values().data() + (c * h * 8 + y) * w * 8;
            for (int64_t i = 0; i < w * 8; i++) {
                dst[i] = src[i / 8];
            }
        }
    }
    return out;
}

// Median seconds of one 3x3 128 -> 128 convolution over [side, side] (F16 weights).
double conv_seconds(int side) {
    ggml_backend_t backend = vx_bench::cpu_backend(8);
    ggml_init_params params = {ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx       = ggml_init(params);
    ggml_tensor* x          = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, side, side, 128, 1);
    ggml_tensor* w          = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 128, 128);
    ggml_tensor* y          = ggml_conv_2d(ctx, w, x, 1, 1, 1, 1, 1, 1);
    ggml_cgraph* gf         = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!ggml_gallocr_alloc_graph(alloc, gf)) {
        std::fprintf(stderr, "cannot allocate the convolution graph\n");
        return -1.0;
    }
    std::vector<float> xv((size_t)ggml_nelements(x), 0.01f);
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
    std::vector<uint16_t> wv((size_t)ggml_nelements(w), 0x2000);
    ggml_backend_tensor_set(w, wv.data(), 0, ggml_nbytes(w));
    const double ms = vx_bench::median_ms(3, [&] { ggml_backend_graph_compute(backend, gf); });
    ggml_gallocr_free(alloc);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    return ms / 1000.0;
}

} // namespace

int main() {
    vx::Tensor<float> latent({256, 256, 4, 1});
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : latent.values()) {
        v = dist(rng);
    }
    std::vector<double> blend_s;
    int tiles = 0;
    for (int run = 0; run < 5; run++) {
        double fn_s = 0.0;
        tiles       = 0;
        const auto t0 = Clock::now();
        vx::Tensor<float> out = process_tiles_2d(
            latent, 2048, 2048, 8, 32, 32, 0.5f, false, false,
            [&](const vx::Tensor<float>& tile) {
                const auto f0 = Clock::now();
                vx::Tensor<float> r = upsample(tile);
                fn_s += since(f0);
                tiles++;
                return r;
            },
            true);
        blend_s.push_back(since(t0) - fn_s);
        if (out.empty()) {
            std::fprintf(stderr, "tiling failed\n");
            return 1;
        }
    }
    const double blend = vx_bench::median(blend_s);
    const double mpix  = 2048.0 * 2048.0 / blend / 1e6;
    std::printf("tiled 2048x2048 decode, %d tiles of 256x256 px: cutting + blending %.1f ms (median of 5), %.1f Mpix/s "
                "of output\n",
                tiles, blend * 1e3, mpix);
    // One convolution at 512x512, scaled by the area (x16) to 2048x2048.
    const double conv = conv_seconds(512);
    if (conv > 0) {
        const double conv_full = conv * 16.0;
        std::printf("one 3x3 128->128 convolution over 2048x2048 (512x512 measured x16): %.0f ms\n", conv_full * 1e3);
        std::printf("blending / that single layer: %.2f%% (goal: blending under 5%% of a tiled KL decode, which runs "
                    "many such layers: %s)\n",
                    100.0 * blend / conv_full, blend / conv_full < 0.05 ? "met" : "MISSED");
    }
    return 0;
}
