// One denoising step of an SD 1.5-shaped UNet (model_channels 320, context
// 768, 77 context tokens) on the CPU back-end with 8 threads, random weights
// with F16 and with Q8_0 linear layers (convolution kernels are F16 in both),
// a 64x64 latent at batch 1 and 2. Prints per case the median seconds of the
// runner's compute (graph build included, as the engine calls it) and the
// median graph-build milliseconds, then runs the same network in torch
// (float32, same thread count, random weights of its own, torch's
// scaled_dot_product_attention: bench/bench_unet_step.py) in the same
// program and prints ours/torch; then ours against the same torch network
// converted to OpenVINO (F32, same threads), ours/OpenVINO.
// The machine's load average comes first and last: figures are only
// comparable within one run.
// Usage: bench_unet_step [runs per case, 3] [flash]  ("flash": flash attention on)
// With VX_UNET_PROFILE=1 only ours runs (F16, batch 1, no peer): the median
// step, then the graph's nodes timed one by one (the scheduler's evaluation
// callback, without fused steps) and summed per kind of node and per shape.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "bench_sd_unet.h"
#include "bench_torch_peer.h"
#include "model/diffusion/sd/unet.h"

namespace {

constexpr int kThreads = 8;
constexpr int64_t kSide = 64;

using Clock = std::chrono::steady_clock;

struct Inputs {
    vx::Tensor<float> x, t, context;
    explicit Inputs(int64_t batch)
        : x({kSide, kSide, 4, batch}), t({batch}), context({768, 77, batch}) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (float& v : x.values()) {
            v = u(rng);
        }
        for (float& v : context.values()) {
            v = u(rng);
        }
        for (float& v : t.values()) {
            v = 500.0f;
        }
    }
};

// One step of ours (ms) on `threads`; exits when the runner fails.
double step_ms(UNetModelRunner& r, const Inputs& in, int threads = kThreads) {
    const auto t0 = Clock::now();
    if (r.compute(threads, in.x, in.t, in.context, {}, {}, -1, {}, 0.f, {}, 1.f).empty()) {
        std::printf("compute failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double build_ms(UNetModelRunner& r, const Inputs& in, int runs) {
    return vx_bench::median_ms(runs, [&] {
        r.alloc_compute_ctx();
        r.build_graph(in.x, in.t, in.context, {}, {}, -1, {}, 0.f, {}, 1.f);
        r.free_compute_ctx();
    });
}

// The products' work of one step (vx_bench::graph_product_flop).
double step_flop(UNetModelRunner& r, const Inputs& in) {
    r.alloc_compute_ctx();
    const double flop =
        vx_bench::graph_product_flop(r.build_graph(in.x, in.t, in.context, {}, {}, -1, {}, 0.f, {}, 1.f));
    r.free_compute_ctx();
    return flop;
}

// Time of every node of one step through the evaluation callback: each node
// is computed on its own, so the sum is a little above a plain step.
struct NodeProfile {
    struct Row {
        double ms = 0.0, flop = 0.0;
        int    count = 0;
    };
    std::map<std::string, Row> kinds, shapes;
    Clock::time_point          started;
    double                     total_ms = 0.0;

    static std::string dims(const ggml_tensor* t) {
        std::string text = ggml_type_name(t->type);
        text += "[";
        for (int i = 0; i < ggml_n_dims(t); ++i) {
            text += (i ? "," : "") + std::to_string(t->ne[i]);
        }
        return text + "]";
    }

    static std::string kind(const ggml_tensor* t) {
        const ggml_tensor* a = t->src[0];
        const ggml_tensor* b = t->src[1];
        VXConv3dAttributes conv{};
        char               text[128];
        if (vx_ggml_conv_3d_describe(t, &conv)) {
            std::snprintf(text, sizeof text, "conv %lldx%lld%s", (long long)a->ne[0], (long long)a->ne[1],
                          conv.stride[0] > 1 ? " stride 2" : "");
            return text;
        }
        if (t->op == GGML_OP_MUL_MAT && a->type != GGML_TYPE_F32) {
            std::snprintf(text, sizeof text, "linear %s, %lld tokens", ggml_type_name(a->type),
                          (long long)(b->ne[1] * b->ne[2] * b->ne[3]));
            return text;
        }
        if (t->op == GGML_OP_MUL_MAT) {
            const bool scores = a->ne[0] == b->ne[0] && a->ne[0] <= 160;
            std::snprintf(text, sizeof text, "attention %s %lldx%lld", scores ? "k.q" : "p.v",
                          (long long)b->ne[1], (long long)(scores ? a->ne[1] : a->ne[0]));
            return text;
        }
        if (t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE || t->op == GGML_OP_PERMUTE ||
            t->op == GGML_OP_TRANSPOSE || t->op == GGML_OP_NONE) {
            return "views (no work)";
        }
        std::string name = ggml_op_desc(t);
        if (ggml_nelements(t) >= (int64_t(1) << 26)) {
            name += " (attention scores)";
        }
        return name;
    }

    static bool offered(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<NodeProfile*>(data);
        if (ask) {
            self->started = Clock::now();
            return true;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - self->started).count();
        const std::string what  = kind(t);
        std::string       shape = what + " " + dims(t);
        for (int i = 0; i < GGML_MAX_SRC && t->src[i] != nullptr; ++i) {
            shape += (i ? ", " : " <- ") + dims(t->src[i]);
        }
        for (Row* row : {&self->kinds[what], &self->shapes[shape]}) {
            row->ms += ms;
            row->flop += vx_bench::node_product_flop(t);
            row->count += 1;
        }
        self->total_ms += ms;
        return true;
    }

    static void print(const char* title, const std::map<std::string, Row>& rows, double total, int runs,
                      size_t limit) {
        std::vector<std::pair<std::string, Row>> sorted(rows.begin(), rows.end());
        std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.second.ms > y.second.ms; });
        std::printf("%s\n  %9s %6s %6s %8s %8s  %s\n", title, "ms/step", "share", "nodes", "GFLOP", "GFLOP/s", "kind");
        for (size_t i = 0; i < sorted.size() && i < limit; ++i) {
            const Row& r = sorted[i].second;
            std::printf("  %9.1f %5.1f%% %6d %8.1f %8s  %s\n", r.ms / runs, 100.0 * r.ms / total, r.count / runs,
                        r.flop * 1e-9 / runs,
                        r.flop > 0.0 ? std::to_string(int(r.flop / (r.ms * 1e6))).c_str() : "-",
                        sorted[i].first.c_str());
        }
    }
};

int profile_ours(ggml_backend_t backend, int runs, bool flash) {
    vx_bench::SdUnet owned(backend, GGML_TYPE_F16);
    UNetModelRunner& unet   = *owned.runner;
    unet.flash_attn_enabled = flash;
    const Inputs in(1);
    step_ms(unet, in);
    const double ms = vx_bench::median_ms(runs, [&] { step_ms(unet, in); });
    std::printf("F16   batch 1: %.3f s/step (ours only)\n", ms / 1000.0);
    vx_bench::print_throughput("  step", step_flop(unet, in), ms, -1.0);
    NodeProfile profile;
    vx_set_backend_eval_callback(NodeProfile::offered, &profile);
    for (int i = 0; i < runs; ++i) {
        step_ms(unet, in);
    }
    vx_set_backend_eval_callback(nullptr, nullptr);
    std::printf("nodes timed one by one: %.3f s/step summed\n", profile.total_ms / runs / 1000.0);
    NodeProfile::print("per kind of node:", profile.kinds, profile.total_ms, runs, 1000);
    NodeProfile::print("per node shape (top 40):", profile.shapes, profile.total_ms, runs, 40);
    vx_bench::print_load("after");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int runs   = vx_bench::count_arg(argc, argv, 1, 3);
    const bool flash = argc > 2 && std::strcmp(argv[2], "flash") == 0;
    ggml_backend_t backend = vx_bench::cpu_backend(kThreads);
    vx_bench::print_load("before");
    const char* profile = std::getenv("VX_UNET_PROFILE");
    if (profile != nullptr && std::strcmp(profile, "1") == 0) {
        std::printf("SD 1.5-shaped UNet step, ours only, %d threads, %d runs, flash attention %s\n", kThreads, runs,
                    flash ? "on" : "off");
        return profile_ours(backend, runs, flash);
    }
    std::printf("SD 1.5-shaped UNet step, %lldx%lld latent, 77x768 context, %d threads, %d runs, flash attention %s\n",
                (long long)kSide, (long long)kSide, kThreads, runs, flash ? "on" : "off");

    vx_bench::TorchPeer torch("bench_unet_step.py", kThreads);
    std::vector<std::pair<ggml_type, std::unique_ptr<vx_bench::SdUnet>>> unets;
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        unets.emplace_back(type, std::make_unique<vx_bench::SdUnet>(backend, type));
        unets.back().second->runner->flash_attn_enabled = flash;
    }
    for (int64_t batch : {1, 2}) {
        const Inputs in(batch);
        const bool peer = torch.setup("setup " + std::to_string(batch));
        for (const auto& [type, owned] : unets) {
            UNetModelRunner&         unet = *owned->runner;
            const vx_bench::PairedMs ms   = vx_bench::paired_median_ms(
                runs, [&] { return step_ms(unet, in); }, [&] { return peer ? torch.run_ms() : -1.0; });
            std::printf("%-5s batch %lld: %.3f s/step, graph build %.2f ms", ggml_type_name(type), (long long)batch,
                        ms.ours / 1000.0, build_ms(unet, in, 5));
            if (ms.peer > 0.0) {
                std::printf(", torch f32 %.3f s/step, ours/torch %.2f", ms.peer / 1000.0, ms.ours / ms.peer);
            }
            std::printf("\n");
            vx_bench::print_throughput("  step", step_flop(unet, in), ms.ours, ms.peer);
            if (type == GGML_TYPE_F16 && batch == 1) {
                vx_bench::print_thread_scaling(
                    "  step", [&](int t) { return step_ms(unet, in, t); }, torch, peer, kThreads);
            }
            std::fflush(stdout);
        }
        // The second anchor: the same torch network converted to OpenVINO once per batch.
        const bool openvino = vx_bench::openvino_setup(torch, peer);
        for (const auto& [type, owned] : unets) {
            UNetModelRunner&         unet = *owned->runner;
            const vx_bench::PairedMs ms   = vx_bench::paired_with_openvino(
                runs, [&] { return step_ms(unet, in); }, torch, openvino);
            if (ms.peer > 0.0) {
                std::printf("%-5s batch %lld: %.3f s/step, OpenVINO f32 %.3f s/step, ours/OpenVINO %.2f\n",
                            ggml_type_name(type), (long long)batch, ms.ours / 1000.0, ms.peer / 1000.0,
                            ms.ours / ms.peer);
            }
            std::fflush(stdout);
        }
    }
    vx_bench::print_load("after");
    return 0;
}
