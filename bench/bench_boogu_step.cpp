// One Boogu Image double-stream layer and one single-stream layer at full
// width (3360, 28 heads of 120 over 7 key/value heads, feed-forward 13568,
// modulation 1024) over 4,096 image and 256 text tokens, modulated by one
// random vector, the heads rotated by a table of random angles; random F16
// weights on the CPU back-end. The same layer runs in torch (float32,
// the same weight values, the same thread count) through
// bench/bench_boogu_step.py as a child process, timed in turns with ours.
// Prints per layer the median ms of ours with and without flash attention and
// of torch, ours/torch and how far the outputs differ. The layers are timed
// one after the other so that only one set of weights is held at a time.
//
// Arguments: [runs (default 3)] [threads (default 8)].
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
#include "model/diffusion/boogu_image/boogu_image_blocks.h"
#include "model/diffusion/boogu_image/boogu_image_config.h"

namespace {

constexpr int64_t kImage  = 4096;
constexpr int64_t kText   = 256;
constexpr int64_t kTokens = kImage + kText;

enum class Kind { Double, Single };

const char* name_of(Kind kind) {
    return kind == Kind::Double ? "double_stream_layers.0" : "single_stream_layers.0";
}

// One layer of a default-sized network under its name in the network.
class OneLayer : public GGMLBlock {
public:
    Kind kind;

    explicit OneLayer(Kind kind) : kind(kind) {
        const BooguImage::BooguImageConfig c;
        if (kind == Kind::Double) {
            blocks[name_of(kind)] = std::make_shared<BooguImage::BooguImageDoubleStreamBlock>(
                c.hidden_size, c.num_heads, c.num_kv_heads, c.multiple_of, c.norm_eps);
        } else {
            blocks[name_of(kind)] = std::make_shared<BooguImage::BooguImageTransformerBlock>(
                c.hidden_size, c.num_heads, c.num_kv_heads, c.multiple_of, c.norm_eps, true);
        }
    }

    // txt [D, Lt], img [D, Li], pe [2, 2, 60, Lt + Li], c [A] -> [D, Lt + Li] (text first).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* txt, ggml_tensor* img, ggml_tensor* pe,
                         ggml_tensor* c) {
        if (kind == Kind::Double) {
            ggml_tensor* pe_img = ggml_ext_slice(ctx, pe, 3, txt->ne[1], pe->ne[3], true);
            auto [i, t] = std::static_pointer_cast<BooguImage::BooguImageDoubleStreamBlock>(blocks[name_of(kind)])
                              ->forward(ctx, img, txt, pe, pe_img, c);
            return ggml_concat(ctx->ggml_ctx, t, i, 1);
        }
        ggml_tensor* h = ggml_concat(ctx->ggml_ctx, txt, img, 1);
        return std::static_pointer_cast<BooguImage::BooguImageTransformerBlock>(blocks[name_of(kind)])
            ->forward(ctx, h, pe, c);
    }
};

// Per token and frequency the rotation (cos, -sin, sin, cos) of a random angle.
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

class Graph : public vx_bench::BlockGraph {
public:
    Graph(ggml_backend_t backend, bool flash, OneLayer& layer, const BooguImage::BooguImageConfig& c,
          const std::vector<float>& txt, const std::vector<float>& img, const std::vector<float>& pe,
          const std::vector<float>& mod)
        : BlockGraph(backend, flash, 2048) {
        ggml_tensor* tt = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.hidden_size, kText);
        ggml_tensor* it = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.hidden_size, kImage);
        ggml_tensor* pt = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, 2, 2, c.rope_dim / 2, kTokens);
        ggml_tensor* ct = ggml_new_tensor_2d(ctx(), GGML_TYPE_F32, c.adaln_embed_dim, 1);
        inputs({{tt, txt.data()}, {it, img.data()}, {pt, pe.data()}, {ct, mod.data()}});
        finish(layer.forward(&rc, tt, it, pt, ct)); // [D, S]
    }
};

// Times one layer against the peer; false when ours could not be set up.
bool bench_layer(Kind kind, ggml_backend_t backend, int runs, int threads, std::mt19937& rng) {
    const BooguImage::BooguImageConfig c;
    OneLayer shape(kind);
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    OneLayer layer(kind);
    const auto [params, tensors, buffer] = vx_bench::block_weights(layer, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        ggml_free(params);
        return false;
    }
    std::printf("\n%s: %.2f GB of F16 weights\n", name_of(kind), ggml_backend_buffer_get_size(buffer) / 1e9);
    vx_bench::fill_random_weights(tensors, rng);
    const std::vector<float> txt = vx_bench::random_tensor({c.hidden_size, kText}, rng).values();
    const std::vector<float> img = vx_bench::random_tensor({c.hidden_size, kImage}, rng).values();
    const std::vector<float> pe  = rotary_table(c.rope_dim / 2, rng);
    std::vector<float> mod       = vx_bench::random_tensor({c.adaln_embed_dim}, rng).values();

    const std::string data = vx_bench::peer_data_path("bench_boogu_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, tensors, 2 + std::string(name_of(kind)).size() + 1); // without "b.<layer>."
        vx_bench::write_array(f, "txt", {c.hidden_size, kText}, txt);
        vx_bench::write_array(f, "img", {c.hidden_size, kImage}, img);
        vx_bench::write_array(f, "pe", {2, 2, c.rope_dim / 2, kTokens}, pe);
        vx_bench::write_array(f, "c", {c.adaln_embed_dim}, mod);
        written = std::fclose(f) == 0;
    }
    bool ok = true;
    {
        vx_bench::TorchPeer torch("bench_boogu_step.py", threads);
        const std::string kind_arg = kind == Kind::Double ? "0" : "1";
        const bool torch_ready     = written && torch.setup("load " + data + " " + kind_arg);
        std::remove(data.c_str());

        Graph plain(backend, false, layer, c, txt, img, pe, mod);
        Graph flash(backend, true, layer, c, txt, img, pe, mod);
        if (!plain.ok() || !flash.ok()) {
            std::printf("cannot allocate the graphs\n");
            ok = false;
        } else {
            vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, 1, data, {c.hidden_size, kTokens}, 0.70);
            vx_bench::print_load("at end");
        }
    }
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const BooguImage::BooguImageConfig c;
    std::printf("Boogu Image layers: %lld wide, %lld heads of %lld over %lld key/value heads, feed-forward %lld, "
                "modulation %lld, %lld tokens (%lld image + %lld text), %d threads, median of %d runs\n",
                (long long)c.hidden_size, (long long)c.num_heads, (long long)c.head_dim, (long long)c.num_kv_heads,
                (long long)c.ffn_dim(), (long long)c.adaln_embed_dim, (long long)kTokens, (long long)kImage,
                (long long)kText, threads, runs);
    vx_bench::print_load("at start");
    std::mt19937 rng(20251218);
    const bool ok = bench_layer(Kind::Double, backend, runs, threads, rng) &&
                    bench_layer(Kind::Single, backend, runs, threads, rng);
    return ok ? 0 : 1;
}
