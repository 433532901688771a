// Iris-3B blocks at the real width (2560, 20 query heads of 128 over 5
// key/value heads, feed-forward 6826) on a 1024 x 1024 image (4,096 patch
// tokens, 300 text tokens): a two-stream trunk block, a single-stream trunk
// block and a pixel block (16 x 16 pixel tokens of 16 per patch, compressed
// to 1280 in 10 heads, modulation 16,384 wide), each with random F16 weights
// on the CPU back-end and the real positional tables. Each block kind runs
// in turns with torch (float32, the same weights, inputs and thread count) through
// bench/bench_iris_step.py. Prints per block kind the median ms of ours with
// and without flash attention and of torch, ours/torch and how far the
// outputs differ.
//
// Arguments: [runs (default 3)] [threads (default 8)].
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
#include "model/diffusion/iris/iris_blocks.h"
#include "model/diffusion/iris/iris_config.h"
#include "model/diffusion/pid/pid_tables.h"

namespace {

constexpr int64_t kSide  = 1024;
constexpr int64_t kGrid  = kSide / 16;
constexpr int64_t kImage = kGrid * kGrid;
constexpr int64_t kText  = 300;

// One block of the benchmarked kind under "b.blk".
class OneBlock : public GGMLBlock {
public:
    OneBlock(const Iris::IrisConfig& c, const std::string& kind) {
        if (kind == "pixel") {
            blocks["blk"] = std::make_shared<Iris::PixelBlock>(c.hidden_size, c.patch_size, c.pixel_dim,
                                                                c.pixel_hidden, c.pixel_heads);
        } else {
            blocks["blk"] = std::make_shared<Iris::TrunkBlock>(c.hidden_size, c.head_dim, c.heads, c.kv_heads,
                                                                c.mlp_hidden, kind == "two_stream");
        }
    }
};

std::vector<float> random_values(int64_t n, std::mt19937& rng) {
    return vx_bench::random_tensor({n}, rng).values();
}

void bench_kind(ggml_backend_t backend, const Iris::IrisConfig& c, const std::string& kind, int runs, int threads) {
    OneBlock shape(c, kind);
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    OneBlock block(c, kind);
    const auto [params, tensors, buffer] = vx_bench::block_weights(block, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("%s: cannot allocate the weights\n", kind.c_str());
        ggml_free(params);
        return;
    }
    std::mt19937 rng(20251218);
    vx_bench::fill_random_weights(tensors, rng);

    vx_bench::PeerInputs in;
    const int64_t d = c.hidden_size;
    if (kind == "pixel") {
        const int64_t pixels = c.patch_size * c.patch_size, head = c.pixel_hidden / c.pixel_heads;
        in.add("t", {c.pixel_dim, pixels, kImage}, random_values(c.pixel_dim * pixels * kImage, rng));
        in.add("c", {d, kImage}, random_values(d * kImage, rng));
        in.add("pe", {2, 2, head / 2, kImage}, Iris::image_rope(kGrid, kGrid, head));
    } else {
        in.add("image", {d, kImage}, random_values(d * kImage, rng));
        in.add("text", {d, kText}, random_values(d * kText, rng));
        in.add("mi", {6 * d}, random_values(6 * d, rng));
        in.add("mt", {6 * d}, random_values(6 * d, rng));
        std::vector<float> joint = Pid::make_rope_1d(kText, static_cast<int>(c.head_dim), 10000.0f);
        const std::vector<float> grid = Iris::image_rope(kGrid, kGrid, c.head_dim);
        joint.insert(joint.end(), grid.begin(), grid.end());
        in.add("pe", {2, 2, c.head_dim / 2, kText + kImage}, std::move(joint));
    }

    vx_bench::TorchPeer torch("bench_iris_step.py", threads, {kind});
    const bool torch_ready = vx_bench::load_file_peer(torch, "bench_iris_step", [&](FILE* f) {
        in.write_to(f, tensors, 6); // without "b.blk."
    });
    auto time = [&](bool flash, std::vector<float>* out, const char* label) {
        vx_bench::TimedGraph g(backend, flash, 4096);
        auto input = [&](const std::string& name) { return in.input(g, name); };
        ggml_tensor* y = nullptr;
        if (kind == "pixel") {
            auto pixel = std::static_pointer_cast<Iris::PixelBlock>(block.blocks.at("blk"));
            ggml_tensor* c_in = ggml_reshape_3d(g.rc.ggml_ctx, input("c"), d, kImage, 1);
            y = pixel->forward(&g.rc, input("t"), c_in, input("pe")); // [16, 256, L]
        } else {
            auto trunk = std::static_pointer_cast<Iris::TrunkBlock>(block.blocks.at("blk"));
            ggml_tensor* image = ggml_reshape_3d(g.rc.ggml_ctx, input("image"), d, kImage, 1);
            ggml_tensor* text  = ggml_reshape_3d(g.rc.ggml_ctx, input("text"), d, kText, 1);
            ggml_tensor* mi    = ggml_reshape_3d(g.rc.ggml_ctx, input("mi"), 6 * d, 1, 1);
            // A single-stream block reads no text modulation: no input that the graph leaves unallocated.
            ggml_tensor* mt = kind == "two_stream" ? ggml_reshape_3d(g.rc.ggml_ctx, input("mt"), 6 * d, 1, 1) : mi;
            auto [xi, xt]      = trunk->forward(&g.rc, image, text, mi, mt, input("pe"));
            y = ggml_concat(g.rc.ggml_ctx, xt, xi, 1); // [hidden, nt + L, 1]
        }
        return g.time_against(y, runs, out, torch, torch_ready, label);
    };
    std::vector<float>       plain_out, flash_out;
    const vx_bench::PairedMs plain = time(false, &plain_out, "ours/torch");
    const vx_bench::PairedMs flash = time(true, &flash_out, "ours with flash attention/torch");
    std::printf("%-14s ours: %9.1f ms, flash attention: %9.1f ms\n", kind.c_str(), plain.ours, flash.ours);
    vx_bench::print_peer_comparison(torch, plain, flash, vx_bench::peer_data_path("bench_iris_step"),
                                    {static_cast<int64_t>(plain_out.size())}, plain_out, 0.70);
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const Iris::IrisConfig c;
    std::printf("Iris-3B blocks on a %lld x %lld image (%lld patch tokens, %lld text tokens): width %lld, %lld heads "
                "of %lld over %lld key/value heads, feed-forward %lld; pixel blocks on %lld pixel tokens of %lld per "
                "patch compressed to %lld; F16 weights, %d threads, median of %d runs\n",
                (long long)kSide, (long long)kSide, (long long)kImage, (long long)kText, (long long)c.hidden_size,
                (long long)c.heads, (long long)c.head_dim, (long long)c.kv_heads, (long long)c.mlp_hidden,
                (long long)(c.patch_size * c.patch_size), (long long)c.pixel_dim, (long long)c.pixel_hidden, threads,
                runs);
    vx_bench::print_load_average();
    for (const char* kind : {"two_stream", "single_stream", "pixel"}) {
        bench_kind(backend, c, kind, runs, threads);
    }
    vx_bench::print_load_average();
    ggml_backend_free(backend);
    return 0;
}
