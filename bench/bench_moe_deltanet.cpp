// The routed feed-forward and linear-attention layers of the LLM text
// encoders on the CPU back-end, each timed in turns with a torch peer
// (float32, the same weights dequantised, the same input and thread count)
// run by bench/bench_moe_deltanet.py in the same program:
// 1. One GPT-OSS-20B-shaped mixture-of-experts layer (width 2880, 32 experts
//    of width 2880 with fused interleaved gate/up weights, 4 experts a token)
//    with random Q8_0 expert and router weights over 512 tokens: tokens/s.
//    The peer loops over the experts, each taking the tokens that chose it.
// 2. One Qwen3.5-shaped gated delta-net layer (width 4096, 16 key and 32
//    value heads of 128, convolution of 4) with random Q8_0 projections over
//    512 tokens: ms per forward. The peer runs the delta rule token by token
//    over all heads at once.
// Figures: ours, torch, the median ours/torch with its range (goal at most 0.7) and how far the outputs differ.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/te/llm_delta_net.h"
#include "model/te/llm_moe.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

constexpr int     kThreads = 4;
constexpr int     kRuns    = 3;
constexpr int64_t kTokens  = 512;

// Parameters of one layer in a CPU buffer; every weight of two or more
// dimensions is declared Q8_0 in the catalogue (the layer keeps F32 where
// rows do not fill whole blocks or the tensor is always F32).
struct LayerParams {
    ggml_context*                       ctx    = nullptr;
    ggml_backend_buffer_t               buffer = nullptr;
    std::map<std::string, ggml_tensor*> tensors;

    LayerParams(GGMLBlock& layer, GGMLBlock& shape, TensorStorageMap catalogue, const std::string& prefix,
                ggml_backend_t backend) {
        ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 256, nullptr, true});
        std::map<std::string, ggml_tensor*> all;
        shape.init(scratch, catalogue, prefix);
        shape.get_param_tensors(all, prefix);
        for (const auto& [name, t] : all) {
            if (ggml_n_dims(t) >= 2) {
                catalogue[name] = TensorStorage(name, GGML_TYPE_Q8_0, t->ne, ggml_n_dims(t), 0);
            }
        }
        ggml_free(scratch);
        ctx = ggml_init({ggml_tensor_overhead() * 256, nullptr, true});
        layer.init(ctx, catalogue, prefix);
        layer.get_param_tensors(tensors, prefix);
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    }
    ~LayerParams() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }

    // Weights of two or more dimensions in ±1/sqrt(input width), norm gains
    // in 1 ± 0.1, other vectors in ±0.1; written one outermost slice at a time.
    void fill(std::mt19937& rng) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (const auto& [name, t] : tensors) {
            const bool    gain   = ggml_n_dims(t) == 1 && name.find("norm.weight") != std::string::npos;
            const float   a      = ggml_n_dims(t) >= 2 ? float(1.0 / std::sqrt(double(t->ne[0]))) : 0.1f;
            const int64_t slices = t->ne[2] * t->ne[3];
            const int64_t n      = ggml_nelements(t) / slices;
            std::vector<float>   v(n);
            std::vector<uint8_t> bytes(ggml_row_size(t->type, n));
            for (int64_t s = 0; s < slices; ++s) {
                for (float& e : v) {
                    e = gain ? 1.0f + 0.1f * u(rng) : a * u(rng);
                }
                if (t->type == GGML_TYPE_F32) {
                    std::memcpy(bytes.data(), v.data(), bytes.size());
                } else {
                    ggml_get_type_traits(t->type)->from_float_ref(v.data(), bytes.data(), n);
                }
                ggml_backend_tensor_set(t, bytes.data(), size_t(s) * bytes.size(), bytes.size());
            }
        }
    }

    // Every parameter without the prefix: Q8_0 blocks as they are, the rest as F32.
    void write(FILE* f, size_t prefix_length) const {
        for (const auto& [name, t] : tensors) {
            if (t->type == GGML_TYPE_Q8_0) {
                vx_bench::write_q8_0_array(f, name.substr(prefix_length), t);
            } else {
                vx_bench::write_array(f, name.substr(prefix_length), vx_bench::extents(t), vx_bench::tensor_f32(t));
            }
        }
    }
};

// One layer's graph over x [width, kTokens, 1] timed in turns with the
// peer's runs, and its output.
vx_bench::PairedMs time_layer(ggml_backend_t backend, int64_t width, const std::vector<float>& x,
                              const std::function<ggml_tensor*(GGMLRunnerContext*, ggml_tensor*)>& forward,
                              std::vector<float>* out, vx_bench::TorchPeer& torch, bool torch_ready,
                              const std::string& label) {
    const size_t  nodes = 2048;
    ggml_context* ctx   = ggml_init({ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr,
                                     true});
    GGMLRunnerContext rc;
    rc.backend       = backend;
    rc.ggml_ctx      = ctx;
    rc.graph         = ggml_new_graph_custom(ctx, nodes, false);
    ggml_tensor* one = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_name(one, VX_BUILD_IN_ONE);
    ggml_set_input(one);
    ggml_tensor* xt = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, kTokens, 1);
    ggml_set_input(xt);
    ggml_tensor* y = forward(&rc, xt);
    ggml_set_output(y);
    ggml_build_forward_expand(rc.graph, y);

    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    ggml_gallocr_alloc_graph(galloc, rc.graph);
    const float unit = 1.0f;
    const vx_bench::PairedMs ms = vx_bench::paired_with_peer(
        kRuns,
        [&] {
            if (one->buffer != nullptr) { // only graphs that make constants use it
                ggml_backend_tensor_set(one, &unit, 0, sizeof unit);
            }
            ggml_backend_tensor_set(xt, x.data(), 0, ggml_nbytes(xt));
            ggml_backend_graph_compute(backend, rc.graph);
        },
        torch, torch_ready, label.c_str());
    *out = vx_bench::tensor_f32(y);
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
    return ms;
}

std::vector<float> input(int64_t width, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float>                    x(size_t(width * kTokens));
    for (float& e : x) {
        e = u(rng);
    }
    return x;
}

// Hands the layer's weights (without the 2-character prefix) and input to
// the peer (`args`, the layer kind first, select its layer), times the layer
// in turns with it, and prints both sides' figures.
void compare(const char* label, ggml_backend_t backend, const LayerParams& params, int64_t width,
             const std::vector<float>& x, const std::function<ggml_tensor*(GGMLRunnerContext*, ggml_tensor*)>& forward,
             const std::vector<std::string>& args) {
    vx_bench::TorchPeer torch("bench_moe_deltanet.py", kThreads, args);
    const bool torch_ready = vx_bench::load_file_peer(torch, "bench_moe_deltanet", [&](FILE* f) {
        params.write(f, 2);
        vx_bench::write_array(f, "x", {width, kTokens}, x);
    });
    std::vector<float>       out;
    const vx_bench::PairedMs ms = time_layer(backend, width, x, forward, &out, torch, torch_ready, std::string(label) + " ours/torch");
    std::printf("%s ours: %.1f ms per %lld tokens, %.0f tokens/s (median of %d)\n", label, ms.ours,
                (long long)kTokens, kTokens * 1000.0 / ms.ours, std::max(kRuns, vx_bench::kMinPairedRuns));
    if (ms.peer <= 0.0) {
        std::printf("%s torch: not available\n", label);
        return;
    }
    const std::string diff =
        vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_moe_deltanet"), {width, kTokens}, out);
    std::printf("%s torch (float32): %.1f ms, %.0f tokens/s (%s)\n", label, ms.peer, kTokens * 1000.0 / ms.peer,
                diff.c_str());
    std::printf("%s ours/torch: %.2f median (goal <= 0.70: %s)\n", label, ms.ratio.median,
                ms.ratio.median <= 0.70 ? "met" : "missed");
}

void bench_moe(ggml_backend_t backend) {
    LLM::LLMConfig config;
    config.arch                = LLM::LLMArch::GPT_OSS_20B;
    config.hidden_size         = 2880;
    config.intermediate_size   = 2880;
    config.num_experts         = 32;
    config.num_experts_per_tok = 4;
    LLM::GPTOSSMLP   shape(config), mlp(config);
    TensorStorageMap fused;
    const int64_t    fused_ne[3] = {config.hidden_size, 2 * config.intermediate_size, config.num_experts};
    fused["m.experts.gate_up_proj.weight"] =
        TensorStorage("m.experts.gate_up_proj.weight", GGML_TYPE_Q8_0, fused_ne, 3, 0);
    LayerParams  params(mlp, shape, fused, "m", backend);
    std::mt19937 rng(20261217);
    params.fill(rng);
    compare("MoE", backend, params, config.hidden_size, input(config.hidden_size, rng),
            [&](GGMLRunnerContext* rc, ggml_tensor* xt) { return mlp.forward(rc, xt); },
            {"moe", std::to_string(config.num_experts_per_tok)});
}

void bench_delta_net(ggml_backend_t backend) {
    LLM::LLMConfig config;
    config.arch                   = LLM::LLMArch::QWEN3_5;
    config.hidden_size            = 4096;
    config.linear_head_dim        = 128;
    config.linear_num_key_heads   = 16;
    config.linear_num_value_heads = 32;
    config.linear_conv_kernel     = 4;
    LLM::Qwen35DeltaNet shape(config), net(config);
    LayerParams         params(net, shape, {}, "d", backend);
    std::mt19937        rng(20261218);
    params.fill(rng);
    compare("delta-net", backend, params, config.hidden_size, input(config.hidden_size, rng),
            [&](GGMLRunnerContext* rc, ggml_tensor* xt) { return net.forward(rc, xt); },
            {"deltanet", std::to_string(config.linear_head_dim), std::to_string(config.linear_num_key_heads),
             std::to_string(config.linear_num_value_heads)});
}

} // namespace

int main() {
    std::printf("LLM MoE and gated delta-net layers over %lld tokens (Q8_0 weights), %d threads\n", (long long)kTokens,
                kThreads);
    vx_bench::print_load("before");
    ggml_backend_t backend = vx_bench::cpu_backend(kThreads);
    bench_moe(backend);
    bench_delta_net(backend);
    vx_bench::print_load("after");
    return 0;
}
