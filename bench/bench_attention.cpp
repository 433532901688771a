// Attention of L = 4096 tokens, 24 heads of 128 values (batch 1) on the CPU
// back-end with 8 threads: ms through the matrix construction and through the
// flash construction of ggml_ext_attention_ext, each the median of several
// computations of one allocated graph; then the same attention in torch
// (softmax(Q K^T / sqrt(D)) V in float32, 8 threads) timed by an inline
// script in the peer's python (vx_bench::peer_python), and the ratios
// ours / torch. Then the flash construction on narrow heads (8 heads of 4 over 4096 tokens, keys and
// values in F16 as the construction casts them).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

#include "bench_common.h"

namespace {

using vx_bench::median;

using Clock = std::chrono::steady_clock;

constexpr int     kThreads = 8;
constexpr int     kRuns    = 5;
constexpr int64_t kL       = 4096;
constexpr int64_t kH       = 24;
constexpr int64_t kD       = 128;

// Median ms of one attention graph of h heads of dim features; flash_used
// reports the construction built.
double time_ours(ggml_backend_t backend, bool flash, bool* flash_used, int64_t h = kH, int64_t dim = kD) {
    ggml_init_params params = {64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context*    ctx    = ggml_init(params);
    ggml_tensor*     q      = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h * dim, kL, 1);
    ggml_tensor*     k      = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h * dim, kL, 1);
    ggml_tensor*     v      = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h * dim, kL, 1);
    ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(ctx, backend);

    std::mt19937                          rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float>                    data(h * dim * kL);
    for (ggml_tensor* t : {q, k, v}) {
        for (float& e : data) {
            e = d(rng);
        }
        ggml_backend_tensor_set(t, data.data(), 0, ggml_nbytes(t));
    }

    GGMLRunnerContext rc;
    rc.backend           = backend;
    rc.ggml_ctx          = ctx;
    rc.graph             = ggml_new_graph_custom(ctx, 64, false);
    rc.flash_attn_enabled = flash;
    ggml_tensor* out = ggml_ext_attention_ext(&rc, q, k, v, h, nullptr, false, flash, 1.0f, flash_used);
    ggml_build_forward_expand(rc.graph, out);

    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    ggml_gallocr_alloc_graph(galloc, rc.graph);
    ggml_backend_graph_compute(backend, rc.graph); // warm-up
    std::vector<double> ms;
    for (int r = 0; r < kRuns; ++r) {
        const auto t0 = Clock::now();
        ggml_backend_graph_compute(backend, rc.graph);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ggml_gallocr_free(galloc);
    ggml_backend_buffer_free(inputs);
    ggml_free(ctx);
    return median(ms);
}

// Median ms of the same attention in torch; negative when torch cannot run.
double time_torch() {
    vx_bench::print_peer_config();
    const std::string python = vx_bench::peer_python();
    if (access(python.c_str(), X_OK) != 0) {
        return -1.0;
    }
    const std::string script =
        "import time, math\n"
        "try:\n"
        "    import torch\n"
        "except Exception:\n"
        "    print(-1.0); raise SystemExit\n"
        "torch.set_num_threads(" + std::to_string(kThreads) + ")\n"
        "L, H, D = " + std::to_string(kL) + ", " + std::to_string(kH) + ", " + std::to_string(kD) + "\n"
        "g = torch.Generator().manual_seed(7)\n"
        "q, k, v = (torch.rand(1, H, L, D, generator=g) * 2 - 1 for _ in range(3))\n"
        "def attn():\n"
        "    s = torch.matmul(q, k.transpose(-1, -2)) / math.sqrt(D)\n"
        "    return torch.matmul(torch.softmax(s, dim=-1), v)\n"
        "with torch.no_grad():\n"
        "    attn()\n"
        "    ms = []\n"
        "    for _ in range(" + std::to_string(kRuns) + "):\n"
        "        t0 = time.perf_counter(); attn(); ms.append((time.perf_counter() - t0) * 1000)\n"
        "print(sorted(ms)[len(ms) // 2])\n";
    const std::string command = vx_bench::shell_quoted(python) + " - <<'VX_EOF'\n" + script + "VX_EOF\n";
    FILE*             pipe    = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1.0;
    }
    double ms = -1.0;
    if (std::fscanf(pipe, "%lf", &ms) != 1) {
        ms = -1.0;
    }
    pclose(pipe);
    return ms;
}

} // namespace

int main() {
    ggml_backend_t backend = vx_backend_cpu_init();
    if (backend == nullptr) {
        std::printf("no CPU back-end\n");
        return 1;
    }
    vx_backend_cpu_set_n_threads(backend, kThreads);
    std::printf("attention L=%lld H=%lld D=%lld batch 1, %d threads, median of %d runs\n",
                static_cast<long long>(kL), static_cast<long long>(kH), static_cast<long long>(kD), kThreads, kRuns);

    bool         matrix_flash = true, flash_flash = false;
    const double matrix_ms    = time_ours(backend, false, &matrix_flash);
    std::printf("matrix path: %.1f ms%s\n", matrix_ms, matrix_flash ? " (flash node was built)" : "");
    const double flash_ms = time_ours(backend, true, &flash_flash);
    std::printf("flash path:  %.1f ms%s\n", flash_ms, flash_flash ? "" : " (flash node not built)");
    bool         narrow_flash = false;
    const double narrow_ms    = time_ours(backend, true, &narrow_flash, 8, 4);
    std::printf("flash path, 8 heads of 4: %.1f ms%s\n", narrow_ms, narrow_flash ? "" : " (flash node not built)");
    ggml_backend_free(backend);

    const double torch_ms = time_torch();
    if (torch_ms <= 0.0) {
        std::printf("torch: not available\n");
        return 0;
    }
    const double best = std::min(matrix_ms, flash_ms);
    std::printf("torch:       %.1f ms\n", torch_ms);
    std::printf("ours/torch matrix: %.2f\n", matrix_ms / torch_ms);
    std::printf("ours/torch flash:  %.2f\n", flash_ms / torch_ms);
    std::printf("ours/torch faster path (%s): %.2f (goal <= 0.70)\n", best == flash_ms ? "flash" : "matrix",
                best / torch_ms);
    return 0;
}
