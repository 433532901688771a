// The double- and single-stream block benchmark shared by the transformers
// built on the Flux blocks (bench_flux_step, bench_hunyuan_step): each block
// modulating itself, random F16 weights on the CPU back-end, timed in turns
// with the same blocks in torch (float32, the same weight values, the
// same thread count, torch's scaled_dot_product_attention) run by a peer
// script as child processes (one per block kind). Prints per block kind the
// median ms per block of ours with and without flash attention and of
// torch, ours/torch and how far the outputs differ; then the same against
// the torch blocks converted to OpenVINO (F32, same threads). With
// Setup::q8_0 the same blocks with Q8_0 weights follow, timed in turns with
// the same torch blocks: the weights converted from the F16 ones as a load
// with the weight type Q8_0 converts them (vx_bench::converted_catalogue),
// so that the outputs differ from torch's by the quantisation; printed as
// "ours/torch (Q8_0 weights)" without and with flash attention.
//
// With more than one block of a kind, every block holds the values of block 0
// to keep the data files small; the peer runs its block-0 weights that many
// times.
#pragma once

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
#include "model/diffusion/flux/flux_blocks.h"

namespace vx_bench::flux_blocks {

// What one benchmark measures.
struct Setup {
    const char* title;     // "Flux", "Hunyuan Video"
    const char* name;      // the benchmark's name; its peer is name + ".py"
    int64_t     hidden;    // width
    int64_t     heads;     // heads of hidden / heads
    int64_t     img;       // image tokens
    int64_t     txt;       // text tokens
    int         blocks;    // blocks of each kind
    uint32_t    seed;      // of the weights and inputs
    bool        q8_0 = false; // also the blocks with Q8_0 weights
    int64_t head_dim() const { return hidden / heads; }
    int64_t tokens() const { return img + txt; }
};

// "double_blocks.i" and "single_blocks.i", i < s.blocks.
class Blocks : public GGMLBlock {
public:
    explicit Blocks(const Setup& s) : n(s.blocks) {
        for (int i = 0; i < n; i++) {
            blocks["double_blocks." + std::to_string(i)] =
                std::make_shared<Flux::DoubleStreamBlock>(s.hidden, s.heads, 4.0f, i, true);
            blocks["single_blocks." + std::to_string(i)] =
                std::make_shared<Flux::SingleStreamBlock>(s.hidden, s.heads, 4.0f, i);
        }
    }

    // img [D, Li, 1], txt [D, Lt, 1] -> both joined [D, Li + Lt, 1] (image first).
    ggml_tensor* doubles(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* vec,
                         ggml_tensor* pe) {
        for (int i = 0; i < n; i++) {
            auto b = std::static_pointer_cast<Flux::DoubleStreamBlock>(blocks["double_blocks." + std::to_string(i)]);
            std::tie(img, txt) = b->forward(ctx, img, txt, vec, pe, nullptr);
        }
        return ggml_concat(ctx->ggml_ctx, img, txt, 1);
    }

    // x [D, Lt + Li, 1] (text first) -> [D, Lt + Li, 1]
    ggml_tensor* singles(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe) {
        for (int i = 0; i < n; i++) {
            auto b = std::static_pointer_cast<Flux::SingleStreamBlock>(blocks["single_blocks." + std::to_string(i)]);
            x      = b->forward(ctx, x, vec, pe, nullptr);
        }
        return x;
    }

private:
    int n;
};

// Per token and dimension pair the rotation (cos, -sin, sin, cos) by a random angle.
inline std::vector<float> rotary_table(const Setup& s, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<float> pe;
    pe.reserve(static_cast<size_t>(s.tokens() * s.head_dim() / 2 * 4));
    for (int64_t i = 0; i < s.tokens() * s.head_dim() / 2; i++) {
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
    Graph(const Setup& s, ggml_backend_t backend, bool flash, bool doubles, Blocks& blocks, const Inputs& in)
        : BlockGraph(backend, flash, 2048) {
        ggml_tensor* img = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, s.hidden, s.img, 1);
        ggml_tensor* txt = ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, s.hidden, s.txt, 1);
        ggml_tensor* vec = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, s.hidden, 1);
        ggml_tensor* pe  = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, 2, 2, s.head_dim() / 2, s.tokens());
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

// Times one block kind: ours without and with flash attention and the peer,
// in turns; then, when given, `q8_blocks` (the same blocks with Q8_0
// weights) against the same peer.
inline bool time_kind(const Setup& s, const char* kind, bool doubles, ggml_backend_t backend, Blocks& blocks,
                      const Inputs& in, const std::map<std::string, ggml_tensor*>& weights, int runs, int threads,
                      Blocks* q8_blocks) {
    const std::string data    = vx_bench::peer_data_path(s.name);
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
        vx_bench::write_array(f, "img", {s.hidden, s.img, 1}, in.img);
        vx_bench::write_array(f, "txt", {s.hidden, s.txt, 1}, in.txt);
        vx_bench::write_array(f, "vec", {s.hidden, 1}, in.vec);
        vx_bench::write_array(f, "pe", {2, 2, s.head_dim() / 2, s.tokens()}, in.pe);
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch((std::string(s.name) + ".py").c_str(), threads);
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(s.blocks));
    std::remove(data.c_str());

    auto plain = std::make_unique<Graph>(s, backend, false, doubles, blocks, in);
    auto flash = std::make_unique<Graph>(s, backend, true, doubles, blocks, in);
    if (!plain->ok() || !flash->ok()) {
        std::printf("cannot allocate the graphs\n");
        return false;
    }
    std::printf("%s blocks:\n", kind);
    vx_bench::time_blocks_against_peer(*plain, *flash, torch, torch_ready, runs, s.blocks, data,
                                       {s.hidden, s.tokens(), 1}, 0.70, "  ");

    // The second anchor: the torch blocks converted to OpenVINO, against
    // ours without and with flash attention.
    std::printf("  ");
    const bool          openvino = vx_bench::openvino_setup(torch, torch_ready);
    std::vector<double> flash_ms;
    std::printf("  ");
    const vx_bench::PairedMs ms = vx_bench::paired_with_openvino(
        runs,
        [&] {
            flash_ms.push_back(flash->run());
            return plain->run();
        },
        torch, openvino);
    if (ms.peer > 0.0) {
        flash_ms.erase(flash_ms.begin()); // the warm-up
        std::printf("  OpenVINO (f32):        %8.1f ms/block\n", ms.peer / s.blocks);
        std::printf("  ");
        vx_bench::print_ratio_line("ours/OpenVINO, flash attention", vx_bench::ratio_range(flash_ms, ms.peer_runs),
                                   ms.load_before, ms.load_after);
    }
    if (q8_blocks == nullptr) {
        return true;
    }

    // The same blocks with Q8_0 weights against the same torch blocks; the
    // F16 graphs' memory goes first.
    plain.reset();
    flash.reset();
    Graph q8_plain(s, backend, false, doubles, *q8_blocks, in);
    Graph q8_flash(s, backend, true, doubles, *q8_blocks, in);
    if (!q8_plain.ok() || !q8_flash.ok()) {
        std::printf("cannot allocate the graphs of the Q8_0 blocks\n");
        return false;
    }
    vx_bench::time_blocks_against_peer(q8_plain, q8_flash, torch, torch_ready, runs, s.blocks, data,
                                       {s.hidden, s.tokens(), 1}, 0.60, "  ", "Q8_0", false);
    return true;
}

// The whole benchmark; arguments: [runs (default 3)] [threads (default 8)].
inline int run(const Setup& s, int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);

    // Two-dimensional weights F16 as in a half-precision checkpoint, norm scales F32.
    Blocks                 shape(s);
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    Blocks blocks(s);
    const auto [params, tensors, buffer] = vx_bench::block_weights(blocks, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("%s blocks: %d double + %d single, %lld wide, %lld heads of %lld, MLP %lld, %lld image + %lld "
                "text tokens, %.2f GB of F16 weights, %d threads, median of %d runs\n",
                s.title, s.blocks, s.blocks, (long long)s.hidden, (long long)s.heads, (long long)s.head_dim(),
                (long long)Flux::mlp_hidden_width(s.hidden, 4.0f), (long long)s.img, (long long)s.txt,
                ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    std::mt19937 rng(s.seed);
    // Every block of a kind holds block 0's values.
    vx_bench::fill_shared_random_weights(
        tensors,
        [](std::string name) {
            for (const char* kind : {"b.double_blocks.", "b.single_blocks."}) {
                const std::string k   = kind;
                const size_t      dot = name.find('.', k.size());
                if (name.compare(0, k.size(), k) == 0 && dot != std::string::npos) {
                    name.replace(k.size(), dot - k.size(), "0");
                }
            }
            return name;
        },
        rng);
    // The Q8_0 blocks: the F16 weights converted as a load with the weight
    // type Q8_0 converts them.
    std::unique_ptr<Blocks> q8_blocks;
    BlockWeights            q8;
    if (s.q8_0) {
        q8_blocks = std::make_unique<Blocks>(s);
        q8        = vx_bench::block_weights(*q8_blocks, vx_bench::converted_catalogue(catalogue, GGML_TYPE_Q8_0), "b",
                                            backend);
        if (q8.buffer == nullptr) {
            std::printf("cannot allocate the Q8_0 weights\n");
            return 1;
        }
        vx_bench::copy_weight_values(tensors, q8.tensors);
        std::printf("the same blocks with Q8_0 linear weights: %.2f GB\n",
                    ggml_backend_buffer_get_size(q8.buffer) / 1e9);
    }
    Inputs in;
    in.img = vx_bench::random_tensor({s.hidden, s.img, 1}, rng).values();
    in.txt = vx_bench::random_tensor({s.hidden, s.txt, 1}, rng).values();
    in.vec = vx_bench::random_tensor({s.hidden, 1}, rng).values();
    in.pe  = rotary_table(s, rng);

    bool ok = time_kind(s, "double-stream", true, backend, blocks, in, tensors, runs, threads, q8_blocks.get()) &&
              time_kind(s, "single-stream", false, backend, blocks, in, tensors, runs, threads, q8_blocks.get());
    vx_bench::print_load("at end");
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
    if (q8.buffer != nullptr) {
        ggml_backend_buffer_free(q8.buffer);
    }
    if (q8.params != nullptr) {
        ggml_free(q8.params);
    }
    ggml_backend_free(backend);
    return ok ? 0 : 1;
}

} // namespace vx_bench::flux_blocks
