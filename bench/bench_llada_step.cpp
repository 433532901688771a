// Two main layers of the LLaDA-Image transformer at full width (3840, 30
// heads of 128, feed-forward 10240, modulated, separate query/key/value
// projections, norms without learned weights) over 4,096 image and 556
// caption tokens, random F16 weights, on the CPU back-end: the bulk of one
// text-to-image denoising step. The same two blocks run in torch
// (float32, the same weight values, the same thread count) through
// bench/bench_llada_step.py as a child process, timed in turns with ours.
// Prints the median ms per block of ours with and without flash attention and
// of torch, ours/torch and how far the outputs differ.
//
// To keep the data file small block 1 holds the values of block 0; the peer
// copies them into weights of its own, so both sides read every block's
// weights from memory of its own.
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
#include "model/diffusion/llada_image/llada_image_config.h"
#include "model/diffusion/z_image/z_image_blocks.h"

namespace {

constexpr int64_t kBlocks = 2;
constexpr int64_t kTokens = 4096 + 556;
constexpr int64_t kAdaln  = 256;

// The main joint blocks "layers.0" and "layers.1" of a default-sized network,
// built as the network builds them.
class TwoBlocks : public GGMLBlock {
public:
    TwoBlocks() {
        const LLaDAImage::LLaDAImageConfig c;
        for (int64_t i = 0; i < kBlocks; i++) {
            blocks["layers." + std::to_string(i)] = std::make_shared<ZImage::JointTransformerBlock>(
                0, c.hidden_size, c.head_dim, c.num_heads, c.num_kv_heads, c.multiple_of, c.ffn_dim_multiplier,
                c.norm_eps, c.qk_norm, true, false, true, 1e-6f);
        }
    }

    // x [dim, L, 1], pe [2, 2, head_dim/2, L], adaln [256, 1] -> [dim, L, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* adaln) {
        for (int64_t i = 0; i < kBlocks; i++) {
            auto block = std::static_pointer_cast<ZImage::JointTransformerBlock>(blocks["layers." + std::to_string(i)]);
            x          = block->forward(ctx, x, pe, nullptr, adaln);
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
    Graph(ggml_backend_t backend, bool flash, TwoBlocks& blocks, const LLaDAImage::LLaDAImageConfig& c,
          const std::vector<float>& x, const std::vector<float>& pe, const std::vector<float>& adaln)
        : BlockGraph(backend, flash, 1024) {
        ggml_tensor* xt = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, c.hidden_size, kTokens, 1);
        ggml_tensor* pt = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, 2, 2, c.head_dim / 2, kTokens);
        ggml_tensor* at = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, kAdaln, 1);
        inputs({{xt, x.data()}, {pt, pe.data()}, {at, adaln.data()}});
        y = blocks.forward(&rc, xt, pt, at); // [dim, L, 1]
        finish(y);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const LLaDAImage::LLaDAImageConfig c;

    // Two-dimensional weights F16 as in a half-precision checkpoint, norms F32.
    TwoBlocks shape;
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    TwoBlocks blocks;
    const auto [params, tensors, buffer] = vx_bench::block_weights(blocks, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("LLaDA-Image main layers: %lld blocks x %lld wide, %lld heads of %lld, feed-forward %lld, %lld tokens "
                "(4096 image + 556 caption), %.2f GB of F16 weights, %d threads, median of %d runs\n",
                (long long)kBlocks, (long long)c.hidden_size, (long long)c.num_heads, (long long)c.head_dim,
                (long long)ZImage::FeedForward::inner_width(c.hidden_size, c.multiple_of, c.ffn_dim_multiplier),
                (long long)kTokens, ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20251218);
    const std::string first = "b.layers.0.";
    const std::map<std::string, ggml_tensor*> distinct = vx_bench::fill_shared_random_weights(
        tensors,
        [&](const std::string& name) {
            return name.compare(0, first.size(), first) == 0 ? name : first + name.substr(first.size());
        },
        rng);
    const std::vector<float> x     = vx_bench::random_tensor({c.hidden_size, kTokens, 1}, rng).values();
    const std::vector<float> adaln = vx_bench::random_tensor({kAdaln, 1}, rng).values();
    const std::vector<float> pe    = rotary_table(c.head_dim / 2, rng);

    const std::string data = vx_bench::peer_data_path("bench_llada_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, distinct, 2); // without "b."
        vx_bench::write_array(f, "x", {c.hidden_size, kTokens, 1}, x);
        vx_bench::write_array(f, "adaln", {kAdaln, 1}, adaln);
        vx_bench::write_array(f, "pe", {2, 2, c.head_dim / 2, kTokens}, pe);
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_llada_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(kBlocks));
    std::remove(data.c_str());

    Graph plain(backend, false, blocks, c, x, pe, adaln);
    Graph flash(backend, true, blocks, c, x, pe, adaln);
    if (!plain.ok() || !flash.ok()) {
        std::printf("cannot allocate the graphs\n");
        return 1;
    }
    vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, kBlocks, data, {c.hidden_size, kTokens, 1}, 0.70);
    vx_bench::print_load("at end");
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
    return 0;
}
