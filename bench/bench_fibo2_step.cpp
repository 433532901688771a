// Two Fibo 2.0 main transformer blocks at full width (3584, 28 heads of 128,
// feed-forward 9536): block 0 plain, block 1 gated with cross-attention to a
// text bundle of 512 tokens (7680 wide), over 512 perceiver latent tokens and
// 4,096 image tokens, the latent tokens modulated by the timestep-zero
// embedding and the image tokens by the real one; random F16 weights on the
// CPU back-end. The same two blocks run in torch (float32, the same
// weight values, the same thread count) through bench/bench_fibo2_step.py as
// a child process, timed in turns with ours. Prints the median ms per block
// of ours with and without flash attention and of torch, ours/torch and how
// far the outputs differ.
//
// To keep the data file small block 1 holds the values of block 0 where the
// two have the same parameter, its cross-attention's query and output
// projections those of block 0's attention, and its value projection those of
// its key projection; the peer copies them into weights of its own.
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
#include "model/diffusion/fibo2/fibo2_blocks.h"
#include "model/diffusion/fibo2/fibo2_config.h"

namespace {

constexpr int64_t kBlocks  = 2;
constexpr int64_t kLatents = 512;
constexpr int64_t kImage   = 4096;
constexpr int64_t kTokens  = kLatents + kImage;
constexpr int64_t kText    = 512;

// The main blocks "layers.0" (plain) and "layers.1" (gated) of a default-sized network.
class TwoBlocks : public GGMLBlock {
public:
    TwoBlocks() {
        const Fibo2::Fibo2Config c;
        for (int64_t i = 0; i < kBlocks; i++) {
            blocks["layers." + std::to_string(i)] = std::make_shared<Fibo2::TransformerBlock>(c, i == 1);
        }
    }

    // x [dim, L], pe [2, 2, head_dim/2, L], t_image and t_other [256, 1], text [text_dim, T] -> [dim, L]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* t_image,
                         ggml_tensor* t_other, ggml_tensor* text) {
        for (int64_t i = 0; i < kBlocks; i++) {
            auto block = std::static_pointer_cast<Fibo2::TransformerBlock>(blocks["layers." + std::to_string(i)]);
            ggml_tensor* bundle = block->has_cross_attention ? text : nullptr;
            x = block->forward(ctx, x, pe, t_image, t_other, kLatents, kImage, bundle);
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

// The parameter whose values `name` holds (itself when it has values of its own).
std::string source_of(const std::string& name) {
    const std::string one = "b.layers.1.", zero = "b.layers.0.";
    if (name.compare(0, one.size(), one) != 0) {
        return name;
    }
    const std::string rest = name.substr(one.size());
    const std::pair<const char*, const char*> shared[] = {
        {"cross_attention.to_q.weight", "attention.to_q.weight"},
        {"cross_attention.to_out.0.weight", "attention.to_out.0.weight"},
        {"cross_attention.norm_q.weight", "attention.norm_q.weight"},
        {"cross_attention.norm_k.weight", "attention.norm_k.weight"},
    };
    for (const auto& [from, to] : shared) {
        if (rest == from) {
            return zero + to;
        }
    }
    if (rest == "cross_attention.to_v.weight") {
        return one + "cross_attention.to_k.weight";
    }
    if (rest.compare(0, 6, "cross_") == 0) {
        return name; // to_k, the norms and the gate of block 1's own
    }
    return zero + rest;
}

// The graph of both blocks, allocated on the back-end; `run` feeds the inputs and computes it.
class Graph : public vx_bench::BlockGraph {
public:
    Graph(ggml_backend_t backend, bool flash, TwoBlocks& blocks, const Fibo2::Fibo2Config& c,
          const std::vector<float>& x, const std::vector<float>& pe, const std::vector<float>& t_image,
          const std::vector<float>& t_other, const std::vector<float>& text)
        : BlockGraph(backend, flash, 2048) {
        ggml_tensor* xt  = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.dim, kTokens);
        ggml_tensor* pt  = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, 2, 2, c.head_dim / 2, kTokens);
        ggml_tensor* ti  = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.adaln_dim(), 1);
        ggml_tensor* to  = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.adaln_dim(), 1);
        ggml_tensor* txt = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.text_dim, kText);
        inputs({{xt, x.data()}, {pt, pe.data()}, {ti, t_image.data()}, {to, t_other.data()}, {txt, text.data()}});
        y = blocks.forward(&rc, xt, pt, ti, to, txt); // [dim, L]
        finish(y);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const Fibo2::Fibo2Config c;

    // Two-dimensional weights F16 as in a half-precision checkpoint, norms and the gate F32.
    TwoBlocks shape;
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    TwoBlocks blocks;
    const auto [params, tensors, buffer] = vx_bench::block_weights(blocks, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("Fibo 2.0 blocks: %lld blocks x %lld wide (block 1 gated, cross-attention to %lld text tokens of "
                "%lld), %lld heads of %lld, feed-forward %lld, %lld tokens (%lld latent + %lld image), %.2f GB of "
                "F16 weights, %d threads, median of %d runs\n",
                (long long)kBlocks, (long long)c.dim, (long long)kText, (long long)c.text_dim, (long long)c.heads(),
                (long long)c.head_dim, (long long)c.ffn_hidden_dim, (long long)kTokens, (long long)kLatents,
                (long long)kImage, ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20251217);
    const std::map<std::string, ggml_tensor*> distinct = vx_bench::fill_shared_random_weights(tensors, source_of, rng);
    const std::vector<float> x       = vx_bench::random_tensor({c.dim, kTokens}, rng).values();
    const std::vector<float> t_image = vx_bench::random_tensor({c.adaln_dim(), 1}, rng).values();
    const std::vector<float> t_other = vx_bench::random_tensor({c.adaln_dim(), 1}, rng).values();
    const std::vector<float> text    = vx_bench::random_tensor({c.text_dim, kText}, rng).values();
    const std::vector<float> pe      = rotary_table(c.head_dim / 2, rng);

    const std::string data = vx_bench::peer_data_path("bench_fibo2_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, distinct, 2); // without "b."
        vx_bench::write_array(f, "x", {c.dim, kTokens}, x);
        vx_bench::write_array(f, "t_image", {c.adaln_dim()}, t_image);
        vx_bench::write_array(f, "t_other", {c.adaln_dim()}, t_other);
        vx_bench::write_array(f, "text", {c.text_dim, kText}, text);
        vx_bench::write_array(f, "pe", {2, 2, c.head_dim / 2, kTokens}, pe);
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_fibo2_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(kBlocks));
    std::remove(data.c_str());

    Graph plain(backend, false, blocks, c, x, pe, t_image, t_other, text);
    Graph flash(backend, true, blocks, c, x, pe, t_image, t_other, text);
    if (!plain.ok() || !flash.ok()) {
        std::printf("cannot allocate the graphs\n");
        return 1;
    }
    vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, kBlocks, data, {c.dim, kTokens}, 0.70);
    vx_bench::print_load("at end");
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
    return 0;
}
