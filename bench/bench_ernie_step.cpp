// Two Ernie Image blocks at full width (4096, 32 heads of 128, feed-forward
// 12288) over 4,096 image and 256 text tokens in one sequence, modulated by
// six random vectors (the network computes them once and shares them), the
// heads rotated by a cosine/sine table of random angles; random F16 weights
// on the CPU back-end. The same two blocks run in torch (float32, the
// same weight values, the same thread count) through bench/bench_ernie_step.py
// as a child process, timed in turns with ours. Prints the median ms per block
// of ours with and without flash attention and of torch, ours/torch and how
// far the outputs differ.
//
// To keep the data file small block 1 holds the values of block 0; the peer
// runs the same weights twice.
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
#include "model/diffusion/ernie_image/ernie_image_blocks.h"
#include "model/diffusion/ernie_image/ernie_image_config.h"

namespace {

constexpr int64_t kBlocks = 2;
constexpr int64_t kImage  = 4096;
constexpr int64_t kText   = 256;
constexpr int64_t kTokens = kImage + kText;

// The blocks "layers.0" and "layers.1" of a default-sized network.
class TwoBlocks : public GGMLBlock {
public:
    TwoBlocks() {
        const ErnieImage::ErnieImageConfig c;
        for (int64_t i = 0; i < kBlocks; i++) {
            blocks["layers." + std::to_string(i)] = std::make_shared<ErnieImage::ErnieImageSharedAdaLNBlock>(
                c.hidden_size, c.num_heads, c.ffn_hidden_size, c.eps);
        }
    }

    // x [D, S], pe [128, 1, S, 2], mods six [D, 1, 1] -> [D, S]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                         const ErnieImage::Modulation& mods) {
        for (int64_t i = 0; i < kBlocks; i++) {
            auto block = std::static_pointer_cast<ErnieImage::ErnieImageSharedAdaLNBlock>(
                blocks["layers." + std::to_string(i)]);
            x = block->forward(ctx, x, pe, mods);
        }
        return x;
    }
};

// The cosine plane, then the sine plane: per token 64 random angles, each in two adjacent columns.
std::vector<float> rotary_table(int64_t rot_dim, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<float> angles(static_cast<size_t>(kTokens * rot_dim));
    for (size_t i = 0; i < angles.size(); i += 2) {
        angles[i] = angles[i + 1] = u(rng);
    }
    std::vector<float> pe(2 * angles.size());
    for (size_t i = 0; i < angles.size(); i++) {
        pe[i]                 = std::cos(angles[i]);
        pe[angles.size() + i] = std::sin(angles[i]);
    }
    return pe;
}

std::string source_of(const std::string& name) {
    const std::string one = "b.layers.1.";
    return name.compare(0, one.size(), one) == 0 ? "b.layers.0." + name.substr(one.size()) : name;
}

// The graph of both blocks, allocated on the back-end; `run` feeds the inputs and computes it.
class Graph : public vx_bench::BlockGraph {
public:
    Graph(ggml_backend_t backend, bool flash, TwoBlocks& blocks, const ErnieImage::ErnieImageConfig& c,
          const std::vector<float>& x, const std::vector<float>& pe, const std::vector<std::vector<float>>& mods)
        : BlockGraph(backend, flash, 2048) {
        ggml_tensor* xt = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.hidden_size, kTokens);
        ggml_tensor* pt = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, c.rope_dim, 1, kTokens, 2);
        inputs({{xt, x.data()}, {pt, pe.data()}});
        ErnieImage::Modulation m;
        for (size_t k = 0; k < m.size(); k++) {
            m[k] = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, c.hidden_size, 1, 1);
            input(m[k], mods[k].data());
        }
        y = blocks.forward(&rc, xt, pt, m); // [D, S]
        finish(y);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const ErnieImage::ErnieImageConfig c;

    // Two-dimensional weights F16 as in a half-precision checkpoint, norms F32.
    TwoBlocks shape;
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    TwoBlocks blocks;
    const auto [params, tensors, buffer] = vx_bench::block_weights(blocks, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("Ernie Image blocks: %lld blocks x %lld wide, %lld heads of %lld, feed-forward %lld, %lld tokens "
                "(%lld image + %lld text), %.2f GB of F16 weights, %d threads, median of %d runs\n",
                (long long)kBlocks, (long long)c.hidden_size, (long long)c.num_heads, (long long)c.head_dim(),
                (long long)c.ffn_hidden_size, (long long)kTokens, (long long)kImage, (long long)kText,
                ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20251218);
    const std::map<std::string, ggml_tensor*> distinct = vx_bench::fill_shared_random_weights(tensors, source_of, rng);
    const std::vector<float> x  = vx_bench::random_tensor({c.hidden_size, kTokens}, rng).values();
    const std::vector<float> pe = rotary_table(c.rope_dim, rng);
    std::vector<std::vector<float>> mods;
    for (int k = 0; k < 6; k++) {
        std::vector<float> m = vx_bench::random_tensor({c.hidden_size}, rng).values();
        for (float& v : m) {
            v *= 0.5f; // gates and scales of a trained network stay moderate
        }
        mods.push_back(std::move(m));
    }

    const std::string data = vx_bench::peer_data_path("bench_ernie_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, distinct, 2); // without "b."
        vx_bench::write_array(f, "x", {c.hidden_size, kTokens}, x);
        vx_bench::write_array(f, "pe", {c.rope_dim, 1, kTokens, 2}, pe);
        for (int k = 0; k < 6; k++) {
            vx_bench::write_array(f, "m" + std::to_string(k), {c.hidden_size}, mods[k]);
        }
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_ernie_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(kBlocks));
    std::remove(data.c_str());

    Graph plain(backend, false, blocks, c, x, pe, mods);
    Graph flash(backend, true, blocks, c, x, pe, mods);
    if (!plain.ok() || !flash.ok()) {
        std::printf("cannot allocate the graphs\n");
        return 1;
    }
    vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, kBlocks, data, {c.hidden_size, kTokens}, 0.70);
    vx_bench::print_load("at end");
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
    return 0;
}
