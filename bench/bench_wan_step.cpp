// Wan transformer blocks at the 1.3B widths (1536, 12 heads of 128,
// feed-forward 8960): two blocks over a 5 x 30 x 52 patch grid (7,800 video
// tokens, the latent of 17 frames of 480 x 832) attending to 512 text tokens,
// one timestep's modulation, random F16 weights (the second block a copy of
// the first), on the CPU back-end with the real rotary table. The same blocks
// run in torch (float32, the same weight values, the same thread count)
// through bench/bench_wan_step.py as a child process, timed in turns with
// ours. Prints the median ms per block of ours with and without flash
// attention and of torch, ours/torch and how far the outputs differ; then the
// same blocks with Q8_0 weights, converted from the F16 ones as a load with
// the weight type Q8_0 converts them, timed in turns with the same torch
// blocks ("ours/torch (Q8_0 weights)", the outputs differing from torch's by
// the quantisation); then the rotary table of a 21 x 60 x 104 latent (32,760
// tokens): built on a cache miss and taken from the runner's cache.
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_block_graph.h"
#include "bench_common.h"
#include "bench_torch_peer.h"
#include "core/execution/pe_cache.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/diffusion/wan/wan.h"

namespace {

constexpr int64_t kBlocks = 2;
constexpr int64_t kFrames = 5, kRows = 30, kColumns = 52;
constexpr int64_t kTokens = kFrames * kRows * kColumns;
constexpr int64_t kText   = 512;

WAN::WanConfig small_model() {
    WAN::WanConfig c;
    c.num_layers = 30;
    WAN::apply_model_size(c, VERSION_WAN2); // the 1.3B widths
    return c;
}

// Text-to-video blocks "blocks.<i>".
class Blocks : public GGMLBlock {
public:
    explicit Blocks(const WAN::WanConfig& c) {
        for (int64_t i = 0; i < kBlocks; i++) {
            blocks["blocks." + std::to_string(i)] = std::make_shared<WAN::WanAttentionBlock>(
                c.dim, c.ffn_dim, c.num_heads, true, c.qk_norm, c.cross_attn_norm, c.eps);
        }
    }

    // x [D, L, 1], e0 [D, 6, 1], pe [2, 2, 64, L], context [D, K, 1] -> [D, L, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e0, ggml_tensor* pe,
                         ggml_tensor* context) {
        for (int64_t i = 0; i < kBlocks; i++) {
            auto block = std::static_pointer_cast<WAN::WanAttentionBlock>(blocks["blocks." + std::to_string(i)]);
            x          = block->forward(ctx, x, e0, pe, context, 0);
        }
        return x;
    }
};

class Graph : public vx_bench::BlockGraph {
public:
    Graph(ggml_backend_t backend, bool flash, Blocks& blocks, const WAN::WanConfig& c, const std::vector<float>& x,
          const std::vector<float>& e0, const std::vector<float>& pe, const std::vector<float>& context)
        : BlockGraph(backend, flash, 2048) {
        ggml_tensor* xt = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, c.dim, kTokens, 1);
        ggml_tensor* et = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, c.dim, 6, 1);
        ggml_tensor* pt = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, 2, 2, c.pe_head_dim / 2, kTokens);
        ggml_tensor* ct = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, c.dim, kText, 1);
        inputs({{xt, x.data()}, {et, e0.data()}, {pt, pe.data()}, {ct, context.data()}});
        finish(blocks.forward(&rc, xt, et, pt, ct));
    }
};

// ms of building the 21 x 60 x 104 table on a miss, and of a hit.
void time_rotary_table(const WAN::WanConfig& c) {
    vx::PECache cache(1);
    vx::PECacheKey key("wan.pe");
    key.add(int64_t(104)).add(int64_t(60)).add(int64_t(21)).add(c.rope_theta).add(c.axes_dim);
    auto generate = [&] { return WAN::wan_rope_table(c, 21, 60, 104); };
    auto t0       = std::chrono::steady_clock::now();
    const vx::Tensor<float>& table = cache.get_or_create(key, generate);
    const double cold = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    const vx::Tensor<float>& again = cache.get_or_create(key, generate);
    const double hit = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("rotary table 21 x 60 x 104 (%lld tokens, %.0f MB): built %.1f ms, cached %.4f ms%s\n",
                (long long)table.shape()[3], table.numel() * 4 / 1e6, cold, hit,
                &again == &table ? "" : " (not the cached table)");
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const WAN::WanConfig c = small_model();

    Blocks shape(c);
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    Blocks blocks(c);
    const auto [params, tensors, buffer] = vx_bench::block_weights(blocks, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("Wan blocks: %lld wide, %lld heads of %lld, feed-forward %lld, %lld blocks over %lld x %lld x %lld = "
                "%lld video tokens and %lld text tokens, %.2f GB of F16 weights, %d threads, median of %d runs\n",
                (long long)c.dim, (long long)c.num_heads, (long long)(c.dim / c.num_heads), (long long)c.ffn_dim,
                (long long)kBlocks, (long long)kFrames, (long long)kRows, (long long)kColumns, (long long)kTokens,
                (long long)kText, ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20251218);
    // Every block holds block 0's values, so that the peer's file holds one block.
    const std::map<std::string, ggml_tensor*> distinct = vx_bench::fill_shared_random_weights(
        tensors,
        [](const std::string& name) {
            const std::string head = "b.blocks.";
            const size_t dot       = name.find('.', head.size());
            return head + "0" + name.substr(dot);
        },
        rng);
    const std::vector<float> x       = vx_bench::random_tensor({c.dim, kTokens, 1}, rng).values();
    const std::vector<float> e0      = vx_bench::random_tensor({c.dim, 6, 1}, rng).values();
    const std::vector<float> context = vx_bench::random_tensor({c.dim, kText, 1}, rng).values();
    const std::vector<float> pe      = WAN::wan_rope_table(c, kFrames, 2 * kRows, 2 * kColumns).values();

    const std::string data = vx_bench::peer_data_path("bench_wan_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, distinct, 2); // without "b."
        vx_bench::write_array(f, "x", {c.dim, kTokens, 1}, x);
        vx_bench::write_array(f, "e0", {c.dim, 6, 1}, e0);
        vx_bench::write_array(f, "context", {c.dim, kText, 1}, context);
        vx_bench::write_array(f, "pe", {2, 2, c.pe_head_dim / 2, kTokens}, pe);
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_wan_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(kBlocks));
    std::remove(data.c_str());

    {
        Graph plain(backend, false, blocks, c, x, e0, pe, context);
        Graph flash(backend, true, blocks, c, x, e0, pe, context);
        if (!plain.ok() || !flash.ok()) {
            std::printf("cannot allocate the graphs\n");
            return 1;
        }
        vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, kBlocks, data,
                                           {c.dim, kTokens, 1}, 0.70);
    }

    // The same blocks with Q8_0 weights converted from the F16 ones; the F16
    // weights go once copied.
    Blocks q8_blocks(c);
    const vx_bench::BlockWeights q8 = vx_bench::block_weights(
        q8_blocks, vx_bench::converted_catalogue(catalogue, GGML_TYPE_Q8_0), "b", backend);
    if (q8.buffer == nullptr) {
        std::printf("cannot allocate the Q8_0 weights\n");
        return 1;
    }
    vx_bench::copy_weight_values(tensors, q8.tensors);
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
    std::printf("the same blocks with Q8_0 weights: %.2f GB\n", ggml_backend_buffer_get_size(q8.buffer) / 1e9);
    {
        Graph plain(backend, false, q8_blocks, c, x, e0, pe, context);
        Graph flash(backend, true, q8_blocks, c, x, e0, pe, context);
        if (!plain.ok() || !flash.ok()) {
            std::printf("cannot allocate the graphs of the Q8_0 blocks\n");
            return 1;
        }
        vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, kBlocks, data,
                                           {c.dim, kTokens, 1}, 0.60, "", "Q8_0", false);
    }
    vx_bench::print_load("at end");
    time_rotary_table(c);
    ggml_backend_buffer_free(q8.buffer);
    ggml_free(q8.params);
    return 0;
}
