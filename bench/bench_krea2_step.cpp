// Two Krea2 single-stream blocks at full width (6144, 48 query heads of 128
// over 12 key/value heads, SwiGLU 16384, gated attention, shared modulation
// plus each block's offset) over 4,096 image and 512 text tokens, random F16
// weights, on the CPU back-end. The same two blocks run in torch
// (float32, the same weight values, the same thread count) through
// bench/bench_krea2_step.py as a child process, timed in turns with ours.
// Prints the median ms per block of ours with and without flash attention
// and of torch, ours/torch and how far the outputs differ.
//
// To keep the data file small block 1 holds the values of block 0; the peer
// copies them into weights of its own, so both sides read every block's
// weights from memory of its own. Our plain-attention graph runs in turns with
// the peer, then the flash-attention graph alone (one graph in memory at a time).
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_block_graph.h"
#include "bench_common.h"
#include "bench_torch_peer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/diffusion/krea2/krea2_model.h"

namespace {

constexpr int64_t kBlocks = 2;
constexpr int64_t kTokens = 4096 + 512;

// The single-stream blocks "blocks.0" and "blocks.1" of a default-sized network.
class TwoBlocks : public GGMLBlock {
public:
    TwoBlocks() {
        const Krea2::Krea2Config c;
        for (int64_t i = 0; i < kBlocks; i++) {
            blocks["blocks." + std::to_string(i)] = std::make_shared<Krea2::KreaSingleStreamBlock>(c);
        }
    }

    // x [F, L, 1], pe [2, 2, rope_dim/2, L], shared modulation [6F, 1, 1] -> [F, L, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mod) {
        for (int64_t i = 0; i < kBlocks; i++) {
            auto block = std::static_pointer_cast<Krea2::KreaSingleStreamBlock>(blocks["blocks." + std::to_string(i)]);
            x          = block->forward(ctx, x, mod, pe, nullptr, -1);
        }
        return x;
    }
};

// The rotary table: per token and dimension pair the rotation (cos, -sin, sin, cos) by a random angle.
std::vector<float> rotary_table(int64_t pairs, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<float> pe;
    pe.reserve(static_cast<size_t>(kTokens * pairs * 4));
    for (int64_t i = 0; i < kTokens * pairs; i++) {
        const float a = u(rng);
        pe.insert(pe.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    return pe;
}

// The graph of both blocks, allocated on the back-end; `run` feeds the inputs and computes it.
class Graph : public vx_bench::BlockGraph {
public:
    Graph(ggml_backend_t backend, bool flash, TwoBlocks& blocks, const Krea2::Krea2Config& c,
          const std::vector<float>& x, const std::vector<float>& pe, const std::vector<float>& adaln)
        : BlockGraph(backend, flash, 1024) {
        ggml_tensor* xt = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, c.features, kTokens, 1);
        ggml_tensor* pt = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, 2, 2, c.rope_dim / 2, kTokens);
        ggml_tensor* at = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, 6 * c.features, 1, 1);
        inputs({{xt, x.data()}, {pt, pe.data()}, {at, adaln.data()}});
        y = blocks.forward(&rc, xt, pt, at); // [F, L, 1]
        finish(y);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const Krea2::Krea2Config c;

    // Two-dimensional weights F16 as in a half-precision checkpoint, norms F32.
    TwoBlocks shape;
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    TwoBlocks blocks;
    const auto [params, tensors, buffer] = vx_bench::block_weights(blocks, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("Krea2 single-stream blocks: %lld blocks x %lld wide, %lld heads of %lld over %lld key/value heads, "
                "SwiGLU %lld, %lld tokens (4096 image + 512 text), %.2f GB of F16 weights, %d threads, median of %d "
                "runs\n",
                (long long)kBlocks, (long long)c.features, (long long)c.heads, (long long)(c.features / c.heads),
                (long long)c.kv_heads, (long long)Krea2::KreaSwiGLU::hidden_width(c.features, c.mlp_ratio),
                (long long)kTokens, ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20250611);
    const std::string first = "b.blocks.0.";
    const std::map<std::string, ggml_tensor*> distinct = vx_bench::fill_shared_random_weights(
        tensors,
        [&](const std::string& name) {
            return name.compare(0, first.size(), first) == 0 ? name : first + name.substr(first.size());
        },
        rng);
    const std::vector<float> x     = vx_bench::random_tensor({c.features, kTokens, 1}, rng).values();
    const std::vector<float> adaln = vx_bench::random_tensor({6 * c.features, 1, 1}, rng).values();
    const std::vector<float> pe    = rotary_table(c.rope_dim / 2, rng);

    const std::string data = vx_bench::peer_data_path("bench_krea2_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, distinct, 2); // without "b."
        vx_bench::write_array(f, "x", {c.features, kTokens, 1}, x);
        vx_bench::write_array(f, "mod", {6 * c.features, 1, 1}, adaln);
        vx_bench::write_array(f, "pe", {2, 2, c.rope_dim / 2, kTokens}, pe);
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_krea2_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(kBlocks));
    std::remove(data.c_str());

    // One graph at a time: the scores of the plain attention over 4,608
    // tokens take 4 GB, and the flash graph is kept for the comparison.
    const auto peer = [&] { return torch_ready ? torch.run_ms() / kBlocks : -1.0; };
    vx_bench::PairedMs plain_figures;
    {
        Graph plain(backend, false, blocks, c, x, pe, adaln);
        if (!plain.ok()) {
            std::printf("cannot allocate the graphs\n");
            return 1;
        }
        plain_figures = vx_bench::paired_median_ms(runs, [&] { return plain.run() / kBlocks; }, peer);
    }
    Graph flash(backend, true, blocks, c, x, pe, adaln);
    if (!flash.ok()) {
        std::printf("cannot allocate the graphs\n");
        return 1;
    }
    const vx_bench::PairedMs flash_figures = vx_bench::paired_median_ms(
        runs, [&] { return flash.run() / kBlocks; }, peer, "ours/torch, flash attention");
    std::printf("ours:                       %8.1f ms/block\n", plain_figures.ours);
    std::printf("ours, flash attention:      %8.1f ms/block\n", flash_figures.ours);
    if (plain_figures.peer <= 0.0 || flash_figures.peer <= 0.0) {
        std::printf("torch: not available\n");
    } else {
        const std::string diff =
            vx_bench::peer_output_diff(torch, data, {c.features, kTokens, 1}, vx_bench::tensor_f32(flash.y));
        std::printf("torch (float32):       %8.1f ms/block  (flash output: %s)\n", plain_figures.peer,
                    diff.c_str());
        vx_bench::print_flash_goal(plain_figures.ratio.median, flash_figures.ratio.median, 0.70);
    }
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
    return 0;
}
