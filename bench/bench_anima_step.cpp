// One Anima transformer block at the real width (2048, 16 heads of 128,
// context width 1024, feed-forward 8192, low-rank modulation 256) over 4,096
// image tokens attending to 512 context tokens, random F16 weights, on the
// CPU back-end. The same block runs in torch (float32, the same weight
// values, the same thread count) through bench/bench_anima_step.py as a
// child process, timed in turns with ours. Prints the median ms per block of
// ours with and without flash attention and of torch, ours/torch and how far
// the outputs differ.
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
#include "model/diffusion/anima/anima_blocks.h"
#include "model/diffusion/anima/anima_config.h"

namespace {

constexpr int64_t kBlocks  = 1;
constexpr int64_t kTokens  = 4096;
constexpr int64_t kContext = 512;

// The main block "blocks.0" of a default-sized network.
class OneBlock : public GGMLBlock {
public:
    OneBlock() {
        const Anima::AnimaConfig c;
        blocks["blocks.0"] = std::make_shared<Anima::TransformerBlock>(c.hidden_size, c.context_dim, c.num_heads,
                                                                       c.head_dim, 4, 256);
    }

    // x [D, L, 1], context [1024, K, 1], e [D, 1], temb [3·D, 1], pe [2, 2, head_dim/2, L] -> [D, L, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* e,
                         ggml_tensor* temb, ggml_tensor* pe) {
        auto block = std::static_pointer_cast<Anima::TransformerBlock>(blocks["blocks.0"]);
        return block->forward(ctx, x, context, e, temb, pe);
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
    Graph(ggml_backend_t backend, bool flash, OneBlock& blocks, const Anima::AnimaConfig& c,
          const std::vector<float>& x, const std::vector<float>& context, const std::vector<float>& e,
          const std::vector<float>& temb, const std::vector<float>& pe)
        : BlockGraph(backend, flash, 1024) {
        ggml_tensor* xt = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, c.hidden_size, kTokens, 1);
        ggml_tensor* pt = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, 2, 2, c.head_dim / 2, kTokens);
        ggml_tensor* ct = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, c.context_dim, kContext, 1);
        ggml_tensor* et = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.hidden_size, 1);
        ggml_tensor* tt = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, 3 * c.hidden_size, 1);
        inputs({{xt, x.data()}, {ct, context.data()}, {et, e.data()}, {tt, temb.data()}, {pt, pe.data()}});
        y = blocks.forward(&rc, xt, ct, et, tt, pt); // [D, L, 1]
        finish(y);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const Anima::AnimaConfig c;

    // Two-dimensional weights F16 as in a half-precision checkpoint, norms F32.
    OneBlock shape;
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    OneBlock blocks;
    const auto [params, tensors, buffer] = vx_bench::block_weights(blocks, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("Anima block: %lld wide, %lld heads of %lld, feed-forward %lld, %lld image tokens, %lld context "
                "tokens of %lld, %.2f GB of F16 weights, %d threads, median of %d runs\n",
                (long long)c.hidden_size, (long long)c.num_heads, (long long)c.head_dim, (long long)(4 * c.hidden_size),
                (long long)kTokens, (long long)kContext, (long long)c.context_dim,
                ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20251218);
    const std::map<std::string, ggml_tensor*> distinct =
        vx_bench::fill_shared_random_weights(tensors, [](const std::string& name) { return name; }, rng);
    const std::vector<float> x       = vx_bench::random_tensor({c.hidden_size, kTokens, 1}, rng).values();
    const std::vector<float> context = vx_bench::random_tensor({c.context_dim, kContext, 1}, rng).values();
    const std::vector<float> e       = vx_bench::random_tensor({c.hidden_size, 1}, rng).values();
    const std::vector<float> temb    = vx_bench::random_tensor({3 * c.hidden_size, 1}, rng).values();
    const std::vector<float> pe      = rotary_table(c.head_dim / 2, rng);

    const std::string data = vx_bench::peer_data_path("bench_anima_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, distinct, 2); // without "b."
        vx_bench::write_array(f, "x", {c.hidden_size, kTokens, 1}, x);
        vx_bench::write_array(f, "context", {c.context_dim, kContext, 1}, context);
        vx_bench::write_array(f, "e", {c.hidden_size, 1}, e);
        vx_bench::write_array(f, "temb", {3 * c.hidden_size, 1}, temb);
        vx_bench::write_array(f, "pe", {2, 2, c.head_dim / 2, kTokens}, pe);
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_anima_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(kBlocks));
    std::remove(data.c_str());

    Graph plain(backend, false, blocks, c, x, context, e, temb, pe);
    Graph flash(backend, true, blocks, c, x, context, e, temb, pe);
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
