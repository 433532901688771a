// The Hunyuan Video transformer's blocks at the released width (2048, 16
// heads of 128, MLP 8192, each block modulating itself): one double-stream
// block over 8,100 video tokens (9 latent frames of 30 x 30 patches) and 256
// text tokens, and one single-stream block over the 8,356 joined tokens,
// random F16 weights, on the CPU back-end. The same blocks run in torch 1.13
// (float32, the same weight values, the same thread count) through
// bench/bench_hunyuan_step.py as child processes (one per block kind), timed
// in turns with ours. Prints per block kind the median ms per block of ours
// with and without flash attention and of torch, ours/torch and how far the
// outputs differ.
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
#include "model/diffusion/flux_blocks.h"

namespace {

constexpr int64_t kHidden = 2048, kHeads = 16, kHeadDim = 128;
constexpr int64_t kImg = 9 * 30 * 30, kTxt = 256, kTokens = kImg + kTxt;
constexpr int     kBlocks = 1;

// "double_blocks.0" and "single_blocks.0" of a Hunyuan Video model.
class Blocks : public GGMLBlock {
public:
    Blocks() {
        for (int i = 0; i < kBlocks; i++) {
            blocks["double_blocks." + std::to_string(i)] =
                std::make_shared<Flux::DoubleStreamBlock>(kHidden, kHeads, 4.0f, i, true);
            blocks["single_blocks." + std::to_string(i)] =
                std::make_shared<Flux::SingleStreamBlock>(kHidden, kHeads, 4.0f, i);
        }
    }

    // img [D, Li, 1], txt [D, Lt, 1] -> both joined [D, Li + Lt, 1] (image first).
    ggml_tensor* doubles(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* vec,
                         ggml_tensor* pe) {
        for (int i = 0; i < kBlocks; i++) {
            auto b = std::static_pointer_cast<Flux::DoubleStreamBlock>(blocks["double_blocks." + std::to_string(i)]);
            std::tie(img, txt) = b->forward(ctx, img, txt, vec, pe, nullptr);
        }
        return ggml_concat(ctx->ggml_ctx, img, txt, 1);
    }

    // x [D, Lt + Li, 1] (text first) -> [D, Lt + Li, 1]
    ggml_tensor* singles(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe) {
        for (int i = 0; i < kBlocks; i++) {
            auto b = std::static_pointer_cast<Flux::SingleStreamBlock>(blocks["single_blocks." + std::to_string(i)]);
            x      = b->forward(ctx, x, vec, pe, nullptr);
        }
        return x;
    }
};

// Per token and dimension pair the rotation (cos, -sin, sin, cos) by a random angle.
std::vector<float> rotary_table(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<float> pe;
    pe.reserve(static_cast<size_t>(kTokens * kHeadDim / 2 * 4));
    for (int64_t i = 0; i < kTokens * kHeadDim / 2; i++) {
        const float a = u(rng);
        pe.insert(pe.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    return pe;
}

struct Inputs {
    std::vector<float> img, txt, vec, pe;
};

// The graph of one block kind, allocated on the back-end.
class Graph : public vx_bench::BlockGraph {
public:
    Graph(ggml_backend_t backend, bool flash, bool doubles, Blocks& blocks, const Inputs& in)
        : BlockGraph(backend, flash, 2048) {
        ggml_tensor* img = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, kHidden, kImg, 1);
        ggml_tensor* txt = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, kHidden, kTxt, 1);
        ggml_tensor* vec = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, kHidden, 1);
        ggml_tensor* pe  = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, 2, 2, kHeadDim / 2, kTokens);
        inputs({{vec, in.vec.data()}, {pe, in.pe.data()}});
        if (doubles) {
            input(img, in.img.data());
            input(txt, in.txt.data());
            y = blocks.doubles(&rc, img, txt, vec, pe); // [D, Li + Lt, 1]
        } else {
            // The single blocks see text then image tokens.
            ggml_tensor* x = ggml_concat(ctx(), txt, img, 1);
            input(img, in.img.data());
            input(txt, in.txt.data());
            y = blocks.singles(&rc, x, vec, pe); // [D, Lt + Li, 1]
        }
        finish(y);
    }
};

// Times one block kind: ours without and with flash attention and the peer, in turns.
bool time_kind(const char* kind, bool doubles, ggml_backend_t backend, Blocks& blocks, const Inputs& in,
               const std::map<std::string, ggml_tensor*>& weights, int runs, int threads) {
    const std::string data    = vx_bench::peer_data_path("bench_hunyuan_step");
    const std::string first   = std::string("b.") + (doubles ? "double_blocks.0." : "single_blocks.0.");
    bool              written = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        std::map<std::string, ggml_tensor*> own;
        for (const auto& [name, t] : weights) {
            if (name.compare(0, first.size(), first) == 0) {
                own[name] = t;
            }
        }
        vx_bench::write_weights(f, own, 2); // without "b."
        vx_bench::write_array(f, "img", {kHidden, kImg, 1}, in.img);
        vx_bench::write_array(f, "txt", {kHidden, kTxt, 1}, in.txt);
        vx_bench::write_array(f, "vec", {kHidden, 1}, in.vec);
        vx_bench::write_array(f, "pe", {2, 2, kHeadDim / 2, kTokens}, in.pe);
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_hunyuan_step.py", threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(kBlocks));
    std::remove(data.c_str());

    Graph plain(backend, false, doubles, blocks, in);
    Graph flash(backend, true, doubles, blocks, in);
    if (!plain.ok() || !flash.ok()) {
        std::printf("cannot allocate the graphs\n");
        return false;
    }
    std::printf("%s blocks:\n", kind);
    vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, kBlocks, data, {kHidden, kTokens, 1},
                                       0.70, "  ");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    // Two-dimensional weights F16 as in a half-precision checkpoint, norm scales F32.
    Blocks                 shape;
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    Blocks blocks;
    const auto [params, tensors, buffer] = vx_bench::block_weights(blocks, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("Hunyuan Video blocks: %d double + %d single, %lld wide, %lld heads of %lld, MLP %lld, %lld image + %lld "
                "text tokens, %.2f GB of F16 weights, %d threads, median of %d runs\n",
                kBlocks, kBlocks, (long long)kHidden, (long long)kHeads, (long long)kHeadDim,
                (long long)Flux::mlp_hidden_width(kHidden, 4.0f), (long long)kImg, (long long)kTxt,
                ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(20251218);
    vx_bench::fill_random_weights(tensors, rng);
    Inputs in;
    in.img = vx_bench::random_tensor({kHidden, kImg, 1}, rng).values();
    in.txt = vx_bench::random_tensor({kHidden, kTxt, 1}, rng).values();
    in.vec = vx_bench::random_tensor({kHidden, 1}, rng).values();
    in.pe  = rotary_table(rng);

    bool ok = time_kind("double-stream", true, backend, blocks, in, tensors, runs, threads) &&
              time_kind("single-stream", false, backend, blocks, in, tensors, runs, threads);
    vx_bench::print_load("at end");
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
    ggml_backend_free(backend);
    return ok ? 0 : 1;
}
