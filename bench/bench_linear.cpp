// Figures of the linear layer on the CPU back-end with 8 threads (or the count
// given as the first argument): a 4096 -> 4096 layer over 1,024 tokens for
// every weight form, then a 4096 -> 10240 layer over 77 tokens (a text
// encoder's widest product) and a 3072 -> 12288 feed-forward over 4,608
// tokens for F32, F16, Q8_0, Q4_0 and Q4_K weights, the weights created by the layer
// from a catalogue entry and held in their own buffer. Per form: the median
// ms of several computations of one allocated graph, GFLOP/s (2*M*N*K per
// second) and its share of the measured FMA peak, torch's F32 linear of the same shape with the
// same thread count (bench/torch_layers_peer.py, timed in turns with ours) and
// ours/torch, the graph's compute-buffer bytes (input and output included),
// and the number of graph nodes holding a full-size copy of the weight (none,
// except the BF16 cast prescribed for F8 weights on the CPU).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/common/ggml_block.h"

#include "bench_common.h"

namespace {


int           kThreads = 8; // the first argument, when given
constexpr int kRuns    = 7;
// The layer's input width, output width and token count, set per section.
int64_t K = 4096, N = 4096, M = 1024;

ggml_backend_t cpu_backend() { return vx_bench::cpu_backend(kThreads); }

// Random contents that make sense for the type (positive scales, any bytes for I8).
void fill(ggml_tensor* t, std::mt19937& rng, float lo, float hi) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (t->type == GGML_TYPE_I8) {
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(rng() & 0xFF);
        }
    } else {
        std::uniform_real_distribution<float> d(lo, hi);
        std::vector<float>                    v(ggml_nelements(t));
        for (float& e : v) {
            e = d(rng);
        }
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(bytes.data(), v.data(), bytes.size());
        } else {
            ggml_get_type_traits(t->type)->from_float_ref(v.data(), bytes.data(), ggml_nelements(t));
        }
    }
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

TensorStorage entry(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    return TensorStorage(name, type, ne.data(), static_cast<int>(ne.size()), 0);
}

struct Form {
    const char*                            name;
    std::function<void(TensorStorageMap&)> entries;
};

std::vector<Form> forms() {
    const auto plain = [](ggml_type type) {
        return [type](TensorStorageMap& c) { c["l.weight"] = entry("l.weight", type, {K, N}); };
    };
    const auto scaled = [](ggml_type type) {
        return [type](TensorStorageMap& c) {
            c["l.weight"]       = entry("l.weight", type, {K, N});
            c["l.weight_scale"] = entry("l.weight_scale", GGML_TYPE_F32, {N});
        };
    };
    const auto int8 = [](int64_t n_scales, int group) {
        return [n_scales, group](TensorStorageMap& c) {
            TensorStorage w      = entry("l.weight", GGML_TYPE_I8, {K, N});
            w.int8_tensorwise    = true;
            w.convrot            = group != 0;
            w.convrot_group_size = group;
            c["l.weight"]        = w;
            c["l.weight_scale"]  = entry("l.weight_scale", GGML_TYPE_F32, {n_scales});
        };
    };
    const auto w4 = [](int kind) {
        return [kind](TensorStorageMap& c) {
            TensorStorage w      = entry("l.weight", GGML_TYPE_I8, {K / 2, N});
            w.w4_convrot_kind    = kind;
            w.convrot            = true;
            w.convrot_group_size = 256;
            c["l.weight"]        = w;
            if (kind == 1) {
                c["l.weight_scale"] = entry("l.weight_scale", GGML_TYPE_F32, {N});
            }
        };
    };
    return {
        {"f32", plain(GGML_TYPE_F32)},
        {"f16", plain(GGML_TYPE_F16)},
        {"q8_0", plain(GGML_TYPE_Q8_0)},
        {"q4_0", plain(GGML_TYPE_Q4_0)},
        {"q4_1", plain(GGML_TYPE_Q4_1)},
        {"q5_0", plain(GGML_TYPE_Q5_0)},
        {"q5_1", plain(GGML_TYPE_Q5_1)},
        {"q2_k", plain(GGML_TYPE_Q2_K)},
        {"q3_k", plain(GGML_TYPE_Q3_K)},
        {"q4_k", plain(GGML_TYPE_Q4_K)},
        {"q5_k", plain(GGML_TYPE_Q5_K)},
        {"q6_k", plain(GGML_TYPE_Q6_K)},
        {"scaled f8_e4m3", scaled(GGML_TYPE_F8_E4M3)},
        {"scaled f16", scaled(GGML_TYPE_F16)},
        {"int8 (one scale)", int8(1, 0)},
        {"int8 (rotation 256)", int8(N, 256)},
        {"4-bit kind 1 (rot 256)", w4(1)},
        {"4-bit kind 2 (rot 256)", w4(2)},
    };
}

struct Figures {
    double      ms            = 0.0;
    double      torch_ms      = 0.0; // 0: no torch figure
    size_t      compute_bytes = 0;
    size_t      weight_bytes  = 0;
    int         weight_copies = 0;
    std::string weight_type;
};

Figures measure(const Form& form, vx_bench::TorchPeer& torch, bool torch_ready) {
    TensorStorageMap catalogue;
    form.entries(catalogue);
    ggml_context* pctx = ggml_init({ggml_tensor_overhead() * 16, nullptr, true});
    Linear        layer(K, N);
    layer.init(pctx, catalogue, "l");
    std::map<std::string, ggml_tensor*> params;
    layer.get_param_tensors(params, "l");
    ggml_backend_buffer_t pbuf = ggml_backend_alloc_ctx_tensors(pctx, cpu_backend());
    std::mt19937          rng(1);
    for (auto& [name, t] : params) {
        const bool is_scale = name != "l.weight" && name != "l.bias" && name != "l.weight_codebook";
        fill(t, rng, is_scale ? 0.001f : -0.05f, is_scale ? 0.01f : 0.05f);
    }

    Figures f;
    f.weight_bytes = ggml_nbytes(params["l.weight"]);
    f.weight_type  = ggml_type_name(params["l.weight"]->type);

    ggml_context*     gctx = ggml_init({ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true});
    GGMLRunnerContext rc;
    rc.backend         = cpu_backend();
    rc.ggml_ctx        = gctx;
    ggml_tensor* x     = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, K, M);
    ggml_set_input(x);
    ggml_tensor* y     = layer.forward(&rc, x);
    ggml_cgraph* graph = ggml_new_graph(gctx);
    rc.graph           = graph;
    ggml_build_forward_expand(graph, y);
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* n = ggml_graph_node(graph, i);
        f.weight_copies += (n->ne[0] == K && n->ne[1] == N && ggml_nrows(n) == N) ? 1 : 0;
    }
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_backend()));
    ggml_gallocr_alloc_graph(alloc, graph);
    f.compute_bytes = ggml_gallocr_get_buffer_size(alloc, 0);
    fill(x, rng, -1.0f, 1.0f);

    const auto ours = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(cpu_backend(), graph);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    const vx_bench::PairedMs ms =
        vx_bench::paired_median_ms(kRuns, ours, [&] { return torch_ready ? torch.run_ms() : -1.0; });
    f.ms       = ms.ours;
    f.torch_ms = ms.peer;

    ggml_gallocr_free(alloc);
    ggml_free(gctx);
    ggml_backend_buffer_free(pbuf);
    ggml_free(pctx);
    return f;
}

} // namespace

// "met" or "missed" for an ours/torch goal; "-" without a torch figure.
const char* verdict(const Figures& f, double goal) {
    return f.torch_ms <= 0.0 ? "-" : (f.ms / f.torch_ms <= goal ? "met" : "missed");
}

// Measures the forms of the current shape and prints a row for each.
std::map<std::string, Figures> section(const std::vector<Form>& list, vx_bench::TorchPeer& torch) {
    const double flop = 2.0 * double(M) * double(N) * double(K);
    const double peak = vx_bench::fma_peak_gflops(kThreads);
    std::printf("Linear %lld -> %lld over %lld tokens, CPU back-end, %d threads, median of %d runs\n", (long long) K,
                (long long) N, (long long) M, kThreads, kRuns);
    const bool torch_ready =
        torch.setup("linear " + std::to_string(K) + " " + std::to_string(N) + " " + std::to_string(M));
    std::printf("  %-24s %-8s %10s %9s %9s %6s %9s %9s %11s %14s %13s\n", "form", "weight", "weight MiB", "ms",
                "GFLOP/s", "%peak", "torch ms", "torch GF", "ours/torch", "compute bytes", "weight copies");
    std::map<std::string, Figures> all;
    for (const Form& form : list) {
        const Figures f = measure(form, torch, torch_ready);
        all[form.name]  = f;
        const double gflops = flop / (f.ms * 1e-3) / 1e9;
        std::printf("  %-24s %-8s %10.1f %9.2f %9.1f %6.1f %9.2f %9.1f %11.2f %14zu %13d\n", form.name,
                    f.weight_type.c_str(), f.weight_bytes / 1048576.0, f.ms, gflops, 100.0 * gflops / peak,
                    f.torch_ms, f.torch_ms > 0.0 ? flop / (f.torch_ms * 1e-3) / 1e9 : 0.0,
                    f.torch_ms > 0.0 ? f.ms / f.torch_ms : 0.0, f.compute_bytes, f.weight_copies);
    }
    std::printf("%%peak: share of the measured FMA peak of %d threads, %.0f GFLOP/s\n", kThreads, peak);
    std::printf("compute bytes hold the F32 input (%lld bytes) and output (%lld bytes) of the layer\n",
                (long long) (K * M * 4), (long long) (N * M * 4));
    return all;
}

int main(int argc, char** argv) {
    kThreads = vx_bench::count_arg(argc, argv, 1, kThreads);
    vx_bench::print_load("before");
    vx_bench::TorchPeer torch("torch_layers_peer.py", kThreads);
    std::map<std::string, Figures> all = section(forms(), torch);
    std::printf("torch: F.linear in float32 for every weight form\n");
    std::printf("goal ours/torch f32 <= 1.00: %s; f16 <= 0.80: %s; q8_0 <= 0.55: %s; q4_0, q4_k <= 0.60: %s, %s; "
                "q8_0 no slower than f16: %s\n",
                verdict(all["f32"], 1.0), verdict(all["f16"], 0.8), verdict(all["q8_0"], 0.55),
                verdict(all["q4_0"], 0.6), verdict(all["q4_k"], 0.6), all["q8_0"].ms <= all["f16"].ms ? "met" : "missed");

    // A text encoder's widest product, and a transformer block's feed-forward
    // over the tokens of a 1024x1024 image and its prompt.
    const struct {
        int64_t k, n, m;
    } shapes[] = {{4096, 10240, 77}, {3072, 12288, 4608}};
    for (const auto& shape : shapes) {
        K = shape.k, N = shape.n, M = shape.m;
        std::vector<Form> dense;
        for (const Form& form : forms()) {
            const std::string name = form.name;
            if (name == "f32" || name == "f16" || name == "q8_0" || name == "q4_0" || name == "q4_k") {
                dense.push_back(form);
            }
        }
        std::printf("\n");
        all = section(dense, torch);
        std::printf("goal ours/torch f32 <= 1.00: %s; f16 <= 0.80: %s; q8_0 <= 0.55: %s; q4_0, q4_k <= 0.60: %s, %s; "
                    "q8_0 no slower than f16: %s\n",
                    verdict(all["f32"], 1.0), verdict(all["f16"], 0.8), verdict(all["q8_0"], 0.55),
                    verdict(all["q4_0"], 0.6), verdict(all["q4_k"], 0.6), all["q8_0"].ms <= all["f16"].ms ? "met" : "missed");
    }
    vx_bench::print_load("after");
    return 0;
}
