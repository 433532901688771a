// Two Qwen-Image transformer blocks at full width (3072, 24 heads of 128,
// feed-forward 12288) over 4,096 image and 256 text tokens, random F16
// weights, on the CPU back-end. The same two blocks run in torch
// (float32, the same weight values, the same thread count) through
// bench/bench_qwen_image_step.py as a child process, timed in turns with
// ours. Prints the median ms per block of ours with and without flash
// attention and of torch, ours/torch and how far the outputs differ. Then
// the same blocks with Q8_0 weights, converted from the F16 ones as a load
// with the weight type Q8_0 converts them, timed in turns with the same torch
// blocks: "ours/torch (Q8_0 weights)", the outputs differing from torch's by
// the quantisation.
//
// To keep the data file small block 1 holds the values of block 0; the peer
// copies them into weights of its own, so both sides read every block's
// weights from memory of its own.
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
#include <tuple>
#include <utility>
#include <vector>

#include "bench_block_graph.h"
#include "bench_common.h"
#include "bench_torch_peer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/diffusion/qwen_image/qwen_image_blocks.h"
#include "model/diffusion/qwen_image/qwen_image_config.h"

namespace {

constexpr int64_t kBlocks = 2;
constexpr int64_t kImage  = 4096;
constexpr int64_t kText   = 256;
constexpr int64_t kTokens = kText + kImage;

// The blocks "transformer_blocks.0" and ".1" of a default-sized network.
class TwoBlocks : public GGMLBlock {
public:
    TwoBlocks() {
        const QwenImage::QwenImageConfig c;
        for (int64_t i = 0; i < kBlocks; i++) {
            blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<QwenImage::QwenImageTransformerBlock>(
                c.hidden_size(), c.num_attention_heads, c.attention_head_dim, 1e-6f, false);
        }
    }

    // img [D, 4096, 1], txt [D, 256, 1], temb [D, 1], pe [2, 2, 64, 4352] -> img [D, 4096, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* temb,
                         ggml_tensor* pe) {
        for (int64_t i = 0; i < kBlocks; i++) {
            auto block = std::static_pointer_cast<QwenImage::QwenImageTransformerBlock>(
                blocks["transformer_blocks." + std::to_string(i)]);
            std::tie(img, txt) = block->forward(ctx, img, txt, temb, pe);
        }
        return img;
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
    Graph(ggml_backend_t backend, bool flash, TwoBlocks& blocks, const QwenImage::QwenImageConfig& c,
          const std::vector<float>& img, const std::vector<float>& txt, const std::vector<float>& temb,
          const std::vector<float>& pe)
        : BlockGraph(backend, flash, 2048) {
        const int64_t D       = c.hidden_size();
        ggml_tensor* it = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, D, kImage, 1);
        ggml_tensor* tt = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, D, kText, 1);
        ggml_tensor* et = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, D, 1);
        ggml_tensor* pt = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, 2, 2, c.attention_head_dim / 2, kTokens);
        inputs({{it, img.data()}, {tt, txt.data()}, {et, temb.data()}, {pt, pe.data()}});
        y = blocks.forward(&rc, it, tt, et, pt); // [D, 4096, 1]
        finish(y);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const QwenImage::QwenImageConfig c;
    const int64_t D = c.hidden_size();

    // Two-dimensional weights F16 as in a half-precision checkpoint, norms F32.
    TwoBlocks shape;
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    TwoBlocks blocks;
    const auto [params, tensors, buffer] = vx_bench::block_weights(blocks, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("Qwen-Image transformer blocks: %lld blocks x %lld wide, %lld heads of %lld, feed-forward %lld, "
                "%lld tokens (4096 image + 256 text), %.2f GB of F16 weights, %d threads, median of %d runs\n",
                (long long)kBlocks, (long long)D, (long long)c.num_attention_heads, (long long)c.attention_head_dim,
                (long long)(4 * D), (long long)kTokens, ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20251217);
    const std::string first = "b.transformer_blocks.0.";
    const std::map<std::string, ggml_tensor*> distinct = vx_bench::fill_shared_random_weights(
        tensors,
        [&](const std::string& name) {
            return name.compare(0, first.size(), first) == 0 ? name : first + name.substr(first.size());
        },
        rng);
    const std::vector<float> img  = vx_bench::random_tensor({D, kImage, 1}, rng).values();
    const std::vector<float> txt  = vx_bench::random_tensor({D, kText, 1}, rng).values();
    const std::vector<float> temb = vx_bench::random_tensor({D, 1}, rng).values();
    const std::vector<float> pe   = rotary_table(c.attention_head_dim / 2, rng);

    const std::string data = vx_bench::peer_data_path("bench_qwen_image_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, distinct, 2); // without "b."
        vx_bench::write_array(f, "img", {D, kImage, 1}, img);
        vx_bench::write_array(f, "txt", {D, kText, 1}, txt);
        vx_bench::write_array(f, "temb", {D, 1}, temb);
        vx_bench::write_array(f, "pe", {2, 2, c.attention_head_dim / 2, kTokens}, pe);
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_qwen_image_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(kBlocks));
    std::remove(data.c_str());

    {
        Graph plain(backend, false, blocks, c, img, txt, temb, pe);
        Graph flash(backend, true, blocks, c, img, txt, temb, pe);
        if (!plain.ok() || !flash.ok()) {
            std::printf("cannot allocate the graphs\n");
            return 1;
        }
        vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, kBlocks, data, {D, kImage, 1},
                                           0.70);
    }

    // The same blocks with Q8_0 weights converted from the F16 ones; the F16
    // weights go once copied.
    TwoBlocks q8_blocks;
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
        Graph plain(backend, false, q8_blocks, c, img, txt, temb, pe);
        Graph flash(backend, true, q8_blocks, c, img, txt, temb, pe);
        if (!plain.ok() || !flash.ok()) {
            std::printf("cannot allocate the graphs of the Q8_0 blocks\n");
            return 1;
        }
        vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, kBlocks, data, {D, kImage, 1},
                                           0.60, "", "Q8_0", false);
    }
    vx_bench::print_load("at end");
    ggml_backend_buffer_free(q8.buffer);
    ggml_free(q8.params);
    return 0;
}
