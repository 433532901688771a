// Two MiniT2I joint blocks at the real width (768, 12 heads of 64,
// feed-forward 2048) over a 512 x 512 image (1,024 tokens of 16 x 16 patches)
// and 256 text tokens, the heads rotated by the joint table of those sizes;
// random F16 weights on the CPU back-end. The same two blocks run in torch
// (float32, the same weight values, the same thread count) through
// bench/bench_minit2i_step.py as a child process, timed in turns with ours.
// Prints the median ms per block of ours with and without flash attention and
// of torch, ours/torch and how far the outputs differ.
//
// To keep the data file small block 1 holds the values of block 0; the peer
// runs the same weights twice.
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <chrono>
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
#include "model/diffusion/minit2i/minit2i_blocks.h"
#include "model/diffusion/minit2i/minit2i_config.h"
#include "model/diffusion/minit2i/minit2i_tables.h"

namespace {

constexpr int64_t kBlocks = 2;
constexpr int64_t kGrid   = 32;
constexpr int64_t kImage  = kGrid * kGrid;
constexpr int64_t kText   = 256;

// The blocks "double_blocks.0" and "double_blocks.1" of a default-sized network.
class TwoBlocks : public GGMLBlock {
public:
    TwoBlocks() {
        const MiniT2I::MiniT2IConfig c;
        for (int64_t i = 0; i < kBlocks; i++) {
            blocks["double_blocks." + std::to_string(i)] = std::make_shared<MiniT2I::DoubleStreamDiTBlock>(
                c.hidden_size, c.txt_hidden_size, c.heads, c.head_dim, c.mlp_ratio);
        }
    }

    // x [D, M], t [D, L], pe [2, 2, h/2, L + M] -> [D, L + M] (text first)
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* pe) {
        for (int64_t i = 0; i < kBlocks; i++) {
            auto block = std::static_pointer_cast<MiniT2I::DoubleStreamDiTBlock>(
                blocks["double_blocks." + std::to_string(i)]);
            std::tie(x, t) = block->forward(ctx, x, t, pe);
        }
        return ggml_concat(ctx->ggml_ctx, t, x, 1);
    }
};

std::string source_of(const std::string& name) {
    const std::string one = "b.double_blocks.1.";
    return name.compare(0, one.size(), one) == 0 ? "b.double_blocks.0." + name.substr(one.size()) : name;
}

// The graph of both blocks, allocated on the back-end; `run` feeds the inputs and computes it.
class Graph : public vx_bench::BlockGraph {
public:
    Graph(ggml_backend_t backend, bool flash, TwoBlocks& blocks, const MiniT2I::MiniT2IConfig& c,
          const std::vector<float>& x, const std::vector<float>& t, const std::vector<float>& pe)
        : BlockGraph(backend, flash, 2048) {
        ggml_tensor* xt = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.hidden_size, kImage);
        ggml_tensor* tt = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.txt_hidden_size, kText);
        ggml_tensor* pt = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, 2, 2, c.head_dim / 2, kText + kImage);
        inputs({{xt, x.data()}, {tt, t.data()}, {pt, pe.data()}});
        y = blocks.forward(&rc, xt, tt, pt); // [D, L + M]
        finish(y);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const MiniT2I::MiniT2IConfig c;

    // Two-dimensional weights F16 as in a half-precision checkpoint, norms F32.
    TwoBlocks shape;
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    TwoBlocks blocks;
    const auto [params, tensors, buffer] = vx_bench::block_weights(blocks, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("MiniT2I joint blocks: %lld blocks x %lld wide, %lld heads of %lld, feed-forward %lld, %lld tokens "
                "(%lld text + %lld image), %.2f GB of F16 weights, %d threads, median of %d runs\n",
                (long long)kBlocks, (long long)c.hidden_size, (long long)c.heads, (long long)c.head_dim,
                (long long)c.ffn(c.hidden_size), (long long)(kText + kImage), (long long)kText, (long long)kImage,
                ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20261218);
    const std::map<std::string, ggml_tensor*> distinct = vx_bench::fill_shared_random_weights(tensors, source_of, rng);
    const std::vector<float> x = vx_bench::random_tensor({c.hidden_size, kImage}, rng).values();
    const std::vector<float> t = vx_bench::random_tensor({c.txt_hidden_size, kText}, rng).values();
    std::vector<float> pe      = MiniT2I::make_text_rope(kText, c.head_dim);
    const std::vector<float> image_pe = MiniT2I::make_vision_rope(kGrid, c.head_dim).values;
    pe.insert(pe.end(), image_pe.begin(), image_pe.end());

    const std::string data = vx_bench::peer_data_path("bench_minit2i_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, distinct, 2); // without "b."
        vx_bench::write_array(f, "x", {c.hidden_size, kImage}, x);
        vx_bench::write_array(f, "t", {c.txt_hidden_size, kText}, t);
        vx_bench::write_array(f, "pe", {2, 2, c.head_dim / 2, kText + kImage}, pe);
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_minit2i_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(kBlocks));
    std::remove(data.c_str());

    Graph plain(backend, false, blocks, c, x, t, pe);
    Graph flash(backend, true, blocks, c, x, t, pe);
    if (!plain.ok() || !flash.ok()) {
        std::printf("cannot allocate the graphs\n");
        return 1;
    }
    vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, kBlocks, data,
                                       {c.hidden_size, kText + kImage}, 0.70);
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
    return 0;
}
