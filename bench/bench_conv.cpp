// Figures of the convolution layers on the CPU back-end (8 threads, or the
// count given as the first argument): a Conv2d 3x3 320 -> 320 over 64x64 on
// the CPU kernel (the default), the unfold and product, the direct kernel,
// and the CPU kernel's Winograd products and blocked direct sums; the
// default path against the unfold (and, for 3x3 kernels, the CPU kernel's
// two ways) for the 2-D shapes of a UNet's levels and of the autoencoders
// and upscaler; a Conv3d 3x3x3 96 -> 96 over
// 32x32x8 (padding 1, batch 1) on the default path (the CPU's own kernel)
// against the library's unfold with F16 and F32 products; and every distinct
// 3-D convolution of a video autoencoder decoder (base 96 channels, stage
// multipliers 1, 2, 4, 4) decoding 4 frames at 256x256, each with its two
// causal context frames in front. Per path: the median ms of several
// computations of one allocated graph, the graph's compute-buffer bytes
// (input and output included), the largest difference of its output from the
// first path's, and torch's float32 convolution of the same shape with
// the same thread count (bench/torch_layers_peer.py, timed in turns with
// ours) with ours/torch, and the GFLOP/s of the direct sums' work with its
// share of the measured FMA peak; the goals of the square 3x3 shapes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/cpu/conv3d.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/common/ggml_block.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

int           kThreads = 8; // the first argument, when given
constexpr int kRuns    = 7;

ggml_backend_t cpu_backend() { return vx_bench::cpu_backend(kThreads); }

void fill(ggml_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-0.1f, 0.1f);
    std::vector<float>                    v(ggml_nelements(t));
    for (float& e : v) {
        e = d(rng);
    }
    vx_bench::set_tensor_f32(t, v);
}

struct Path {
    const char*                             name;
    std::function<void(GGMLRunnerContext&, UnaryBlock&)> settings; // also resets the layer
};

struct Figures {
    double             ms            = 0.0;
    double             torch_ms      = 0.0; // 0: no torch figure
    size_t             compute_bytes = 0;
    std::vector<float> out;
};

// One layer, its parameters filled once; one graph per path.
class Bench {
public:
    Bench(std::shared_ptr<UnaryBlock> layer, std::vector<int64_t> input_ne) : layer_(std::move(layer)), ne_(input_ne) {
        pctx_ = ggml_init({ggml_tensor_overhead() * 8, nullptr, true});
        layer_->init(pctx_, TensorStorageMap(), "conv");
        std::map<std::string, ggml_tensor*> params;
        layer_->get_param_tensors(params, "conv");
        pbuf_ = ggml_backend_alloc_ctx_tensors(pctx_, cpu_backend());
        std::mt19937 rng(7);
        for (auto& [name, t] : params) {
            fill(t, rng);
        }
    }
    ~Bench() {
        ggml_backend_buffer_free(pbuf_);
        ggml_free(pctx_);
    }

    // The peer has been set up for the same convolution when torch_ready.
    Figures measure(const Path& path, vx_bench::TorchPeer& torch, bool torch_ready) {
        ggml_context*     gctx = ggml_init({ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true});
        GGMLRunnerContext rc;
        rc.backend     = cpu_backend();
        rc.ggml_ctx    = gctx;
        path.settings(rc, *layer_);
        ggml_tensor* x = ggml_new_tensor_4d(gctx, GGML_TYPE_F32, ne_[0], ne_[1], ne_[2], ne_[3]);
        ggml_set_input(x);
        ggml_tensor* y     = layer_->forward(&rc, x);
        ggml_cgraph* graph = ggml_new_graph(gctx);
        rc.graph           = graph;
        ggml_build_forward_expand(graph, y);
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_backend()));
        ggml_gallocr_alloc_graph(alloc, graph);
        Figures f;
        f.compute_bytes = ggml_gallocr_get_buffer_size(alloc, 0);
        // The allocator may reuse the input's memory once it has been read,
        // so every run gets its input again (untimed), as a runner's run does.
        std::mt19937 rng(11);
        fill(x, rng);
        std::vector<uint8_t> input(ggml_nbytes(x));
        ggml_backend_tensor_get(x, input.data(), 0, input.size());

        const auto ours = [&] {
            ggml_backend_tensor_set(x, input.data(), 0, input.size());
            const auto t0 = Clock::now();
            ggml_backend_graph_compute(cpu_backend(), graph);
            return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        };
        const vx_bench::PairedMs ms =
            vx_bench::paired_median_ms(kRuns, ours, [&] { return torch_ready ? torch.run_ms() : -1.0; });
        f.ms       = ms.ours;
        f.torch_ms = ms.peer;
        f.out.resize(ggml_nelements(y));
        ggml_backend_tensor_get(y, f.out.data(), 0, ggml_nbytes(y));

        ggml_gallocr_free(alloc);
        ggml_free(gctx);
        return f;
    }

private:
    std::shared_ptr<UnaryBlock> layer_;
    std::vector<int64_t>        ne_;
    ggml_context*               pctx_ = nullptr;
    ggml_backend_buffer_t       pbuf_ = nullptr;
};

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        d = std::fmax(d, std::fabs(double(a[i]) - double(b[i])));
    }
    return d;
}

// Prints one row per path; returns the figures in the order of the paths.
std::vector<Figures> report(const char* title, Bench& bench, const std::vector<Path>& paths, vx_bench::TorchPeer& torch,
                            const std::string& torch_setup, double flop) {
    std::printf("%s\n", title);
    const bool torch_ready = torch.setup(torch_setup);
    std::printf("  %-28s %9s %16s %14s %9s %11s %9s %8s\n", "path", "ms", "compute bytes", "max |diff|", "torch ms",
                "ours/torch", "GFLOP/s", "of peak");
    std::vector<float>   first;
    std::vector<Figures> all;
    for (const Path& path : paths) {
        Figures f = bench.measure(path, torch, torch_ready);
        if (first.empty()) {
            first = f.out;
        }
        const double gflops = flop / (f.ms * 1e6);
        std::printf("  %-28s %9.2f %16zu %14.2e %9.2f %11.2f %9.1f %7.0f%%\n", path.name, f.ms, f.compute_bytes,
                    max_diff(f.out, first), f.torch_ms, f.torch_ms > 0.0 ? f.ms / f.torch_ms : 0.0, gflops,
                    100.0 * gflops / vx_bench::fma_peak_gflops(kThreads));
        f.out.clear();
        all.push_back(std::move(f));
    }
    return all;
}

} // namespace

int main(int argc, char** argv) {
    kThreads = vx_bench::count_arg(argc, argv, 1, kThreads);
    std::printf("Convolution layers, CPU back-end, %d threads, median of %d runs; F16 kernels\n", kThreads, kRuns);
    vx_bench::print_load("before");
    vx_bench::TorchPeer torch("torch_layers_peer.py", kThreads);

    // What a context without a back-end builds: the unfold and its product.
    const auto unfold = [](GGMLRunnerContext& rc, UnaryBlock&) { rc.backend = nullptr; };
    // The CPU kernel's two ways for 3x3 layers, whichever the default takes.
    const int64_t default_pairs = vx_cpu::conv_3d_direct_pairs();
    const auto    by_default    = [default_pairs](GGMLRunnerContext&, UnaryBlock&) {
        vx_cpu::set_conv_3d_direct_pairs(default_pairs);
    };
    const auto winograd = [](GGMLRunnerContext&, UnaryBlock&) { vx_cpu::set_conv_3d_direct_pairs(0); };
    const auto blocked  = [](GGMLRunnerContext&, UnaryBlock&) { vx_cpu::set_conv_3d_direct_pairs(INT64_MAX); };
    Bench      conv2d(std::make_shared<Conv2d>(320, 320, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1}),
                      {64, 64, 320, 1});
    const std::vector<Figures> f2 =
        report("Conv2d 3x3 320 -> 320 at 64x64 (input and output 5,242,880 bytes each)", conv2d,
               {{"CPU kernel (default)", by_default},
                {"unfold + product", unfold},
                {"direct", [](GGMLRunnerContext& rc, UnaryBlock&) { rc.conv2d_direct_enabled = true; }},
                {"CPU kernel, Winograd", winograd},
                {"CPU kernel, blocked sums", blocked}},
               torch, "conv2d 320 320 3 64 64", 2.0 * 320 * 320 * 9 * 64 * 64);

    // The 2-D convolutions of an SD UNet's levels at 512x512 and of the
    // autoencoders: where the CPU kernel takes them, and where the unfold is kept.
    struct Shape2d {
        int c_in, c_out, k, side;
    };
    const Shape2d shapes2d[] = {{640, 640, 3, 32},  {1280, 1280, 3, 16}, {1280, 1280, 3, 8},  {512, 512, 3, 128},
                                {256, 256, 3, 256}, {128, 128, 3, 512},  {3, 64, 3, 256},     {64, 32, 3, 256},
                                {192, 64, 3, 256},  {64, 64, 3, 512},    {384, 1536, 1, 64},  {1536, 384, 1, 64},
                                {384, 8192, 1, 64}};
    for (const Shape2d& sh : shapes2d) {
        Bench bench(std::make_shared<Conv2d>(sh.c_in, sh.c_out, std::pair{sh.k, sh.k}, std::pair{1, 1},
                                             std::pair{sh.k / 2, sh.k / 2}),
                    {sh.side, sh.side, sh.c_in, 1});
        char  title[96], setup[96];
        std::snprintf(title, sizeof title, "\nConv2d %dx%d %d -> %d at %dx%d", sh.k, sh.k, sh.c_in, sh.c_out, sh.side,
                      sh.side);
        std::snprintf(setup, sizeof setup, "conv2d %d %d %d %d %d", sh.c_in, sh.c_out, sh.k, sh.side, sh.side);
        std::vector<Path> paths = {{"default", by_default}, {"unfold + product", unfold}};
        if (sh.k == 3) {
            paths.push_back({"CPU kernel, Winograd", winograd});
            paths.push_back({"CPU kernel, blocked sums", blocked});
        }
        const std::vector<Figures> f = report(title, bench, paths, torch, setup,
                                              2.0 * sh.c_in * sh.c_out * sh.k * sh.k * double(sh.side) * sh.side);
        if (sh.k == 3 && sh.c_in == sh.c_out && f[0].torch_ms > 0.0) {
            std::printf("goal Conv2d 3x3 %d -> %d at %dx%d ours/torch <= 0.50: %s (%.2f)\n", sh.c_in, sh.c_out,
                        sh.side, sh.side, f[0].ms / f[0].torch_ms <= 0.50 ? "met" : "missed", f[0].ms / f[0].torch_ms);
        }
    }
    vx_cpu::set_conv_3d_direct_pairs(default_pairs);

    // The library's unfold paths are also what a context without a back-end builds.
    const auto library = [](bool prec_f32) {
        return [prec_f32](GGMLRunnerContext& rc, UnaryBlock& layer) {
            static_cast<Conv3d&>(layer).im2col_prec_f32 = prec_f32;
            rc.backend                                   = nullptr;
        };
    };
    Bench conv3d(std::make_shared<Conv3d>(96, 96, std::tuple{3, 3, 3}, std::tuple{1, 1, 1}, std::tuple{1, 1, 1}),
                 {32, 32, 8, 96});
    report("Conv3d 3x3x3 96 -> 96 at 32x32x8 (input and output 3,145,728 bytes each)", conv3d,
           {{"CPU kernel (default)", [](GGMLRunnerContext&, UnaryBlock&) {}},
            {"library unfold + product", library(false)},
            {"library unfold + F32 product", library(true)}},
           torch, "conv3d 96 96 3 8 32 32", 2.0 * 96 * 96 * 27 * 32 * 32 * 8);

    // Decoder of 4 frames at 256x256 from a 32x32 latent. A kernel of 3 frames
    // sees the 2 frames of causal context in front of the 4 (zeros or the
    // previous chunk's frames) and no padding in time.
    struct Shape {
        const char* where;
        int         c_in, c_out, kt, ks, side;
    };
    const Shape shapes[] = {
        {"conv1", 16, 384, 3, 3, 32},
        {"residual at 32x32", 384, 384, 3, 3, 32},
        {"time_conv at 32x32", 384, 768, 3, 1, 32},
        {"residual 192 -> 384 at 64x64", 192, 384, 3, 3, 64},
        {"shortcut 192 -> 384 at 64x64", 192, 384, 1, 1, 64},
        {"residual at 64x64", 384, 384, 3, 3, 64},
        {"time_conv at 64x64", 384, 768, 3, 1, 64},
        {"residual at 128x128", 192, 192, 3, 3, 128},
        {"residual at 256x256", 96, 96, 3, 3, 256},
        {"head at 256x256", 96, 3, 3, 3, 256},
    };
    constexpr int kFrames = 4;
    std::printf("\nVideo decoder 3-D convolutions, %d frames at 256x256 (CPU kernel, F16 kernels)\n", kFrames);
    std::printf("  %-30s %-22s %9s %9s %11s %9s %8s\n", "layer", "shape", "ms", "torch ms", "ours/torch", "GFLOP/s",
                "of peak");
    double worst = 0.0;
    bool   all   = true;
    for (const Shape& sh : shapes) {
        const int pad = sh.ks / 2;
        Bench     bench(std::make_shared<Conv3d>(sh.c_in, sh.c_out, std::tuple{sh.kt, sh.ks, sh.ks}, std::tuple{1, 1, 1},
                                                 std::tuple{0, pad, pad}),
                        {sh.side, sh.side, kFrames + sh.kt - 1, sh.c_in});
        char      setup[160];
        std::snprintf(setup, sizeof setup, "conv3d_kt %d %d %d %d %d 0 %d %d %d %d %d", sh.c_in, sh.c_out, sh.kt, sh.ks,
                      sh.ks, pad, pad, kFrames + sh.kt - 1, sh.side, sh.side);
        const bool    ready = torch.setup(setup);
        const Figures f     = bench.measure({"CPU kernel", [](GGMLRunnerContext&, UnaryBlock&) {}}, torch, ready);
        const double  flop  = 2.0 * sh.c_in * sh.c_out * sh.kt * sh.ks * sh.ks * double(sh.side) * sh.side * kFrames;
        const double  gflops = flop / (f.ms * 1e6);
        char          shape[64];
        std::snprintf(shape, sizeof shape, "%dx%dx%d %d -> %d", sh.kt, sh.ks, sh.ks, sh.c_in, sh.c_out);
        const double ratio = f.torch_ms > 0.0 ? f.ms / f.torch_ms : 0.0;
        std::printf("  %-30s %-22s %9.2f %9.2f %11.2f %9.1f %7.0f%%\n", sh.where, shape, f.ms, f.torch_ms, ratio,
                    gflops, 100.0 * gflops / vx_bench::fma_peak_gflops(kThreads));
        worst = std::max(worst, ratio);
        all   = all && f.torch_ms > 0.0;
    }
    if (all) {
        std::printf("goal video decoder Conv3d ours/torch <= 0.70 for each: %s (largest %.2f)\n",
                    worst <= 0.70 ? "met" : "missed", worst);
    }
    // The layer's default path (the CPU kernel, direct off) is the first row.
    if (f2[0].torch_ms > 0.0) {
        std::printf("goal Conv2d 3x3 320 -> 320 ours/torch <= 0.50: %s (%.2f)\n",
                    f2[0].ms / f2[0].torch_ms <= 0.50 ? "met" : "missed", f2[0].ms / f2[0].torch_ms);
    }
    vx_bench::print_load("after");
    return 0;
}
