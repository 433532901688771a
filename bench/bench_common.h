// Pieces every benchmark program shares: the CPU back-end it computes on,
// the median time of repeated runs, the machine's load, and a torch peer
// timed in turns with our side.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_extensions.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "veltrix.h"

namespace vx_bench {

// The thread count of the program's CPU back-end (0 before cpu_backend).
inline int& cpu_backend_threads() {
    static int threads = 0;
    return threads;
}

inline double fma_peak_gflops(int threads);

// One CPU back-end per program, with the given thread count on first use;
// the FMA peak of that many threads is measured then, before any work.
inline ggml_backend_t cpu_backend(int threads) {
    static ggml_backend_t backend = [threads] {
        ggml_backend_t b = vx_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(b, threads);
        cpu_backend_threads() = threads;
        fma_peak_gflops(threads);
        return b;
    }();
    return backend;
}

// A runner's weights in one buffer of a back-end, registered resident.
struct ResidentWeights {
    std::map<std::string, ggml_tensor*> tensors;          // by full name
    ggml_backend_buffer_t               buffer = nullptr; // null when they do not fit; the program frees it
    uint64_t                            bytes  = 0;
};

// Allocates `tensors`, the parameters of `params_ctx`, in one buffer on
// `backend` (contents undefined) and registers each resident with `manager`,
// which computes the whole graph at once (not segmented).
template <typename Manager>
ResidentWeights resident_weights(ggml_context* params_ctx, std::map<std::string, ggml_tensor*> tensors,
                                 Manager& manager, ggml_backend_t backend) {
    ResidentWeights w;
    w.tensors = std::move(tensors);
    w.buffer  = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
    if (w.buffer == nullptr) {
        return w;
    }
    manager.segmented = false;
    for (const auto& [name, t] : w.tensors) {
        manager.register_param(t, backend, true);
        w.bytes += ggml_nbytes(t);
    }
    return w;
}

// The parameters `runner` names under `prefix`, placed so.
template <typename Runner, typename Manager>
ResidentWeights resident_weights(Runner& runner, const std::string& prefix, Manager& manager,
                                 ggml_backend_t backend) {
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, prefix);
    return resident_weights(runner.params_ctx, std::move(tensors), manager, backend);
}

// The parameters of a runner that names them by itself (an autoencoder),
// placed so.
template <typename Runner, typename Manager>
ResidentWeights resident_weights(Runner& runner, Manager& manager, ggml_backend_t backend) {
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    return resident_weights(runner.params_ctx, std::move(tensors), manager, backend);
}

// The program's positional argument `index` as a count of at least 1;
// `fallback` when it is not given.
inline int count_arg(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

// Errors and warnings of the library on stderr, nothing else.
inline void log_warnings_to_stderr() {
    vx_set_log_callback(
        [](vx_log_level_t level, const char* text, void*) {
            if (level >= VX_LOG_WARN) {
                std::fputs(text, stderr);
            }
        },
        nullptr);
}

// Middle value of the figures (the upper one of the two middles); 0 for none.
inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `steps` + 1 noise levels falling geometrically from `from` to `to`.
inline std::vector<float> geometric_sigmas(int steps, float from, float to) {
    std::vector<float> sigmas;
    for (int i = 0; i <= steps; ++i) {
        sigmas.push_back(from * std::pow(to / from, (float)i / steps));
    }
    return sigmas;
}

// Milliseconds of one call.
template <typename Fn>
double timed_ms(Fn&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Median milliseconds of `runs` calls after one warm-up call.
template <typename Fn>
double median_ms(int runs, Fn&& fn) {
    fn();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        ms.push_back(timed_ms(fn));
    }
    return median(std::move(ms));
}

// Writes F32 values into a tensor of F32 or any type with a conversion from F32.
inline void set_from_f32(ggml_tensor* t, const std::vector<float>& values) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    } else {
        ggml_get_type_traits(t->type)->from_float_ref(values.data(), bytes.data(), ggml_nelements(t));
    }
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

// A /proc/self/status field in kB, as MiB; -1 when missing.
inline double status_mib(const char* field) {
    double mib = -1.0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
                mib = std::atof(line + n + 1) / 1024.0;
                break;
            }
        }
        std::fclose(f);
    }
    return mib;
}

// Starts a new peak-RSS measurement (VmHWM); false when the kernel does not allow it.
inline bool reset_peak_rss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Prints the load average; both sides of a comparison share the machine
// with whatever else runs.
inline void print_load(const char* when) {
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f) != nullptr) {
            std::printf("load average %s: %s", when, line);
        }
        std::fclose(f);
    }
}

// The interpreter of every benchmark's torch side: the one VX_PEER_PYTHON
// names; otherwise the venv that scripts/bench.sh makes in the build folder
// (a pinned torch 2.x from PyPI) when it is there, else Debian's python3
// (whose python3-torch is torch 1.13).
inline std::string peer_python() {
    const char* named = std::getenv("VX_PEER_PYTHON");
    if (named != nullptr && *named != '\0') {
        return named;
    }
    const std::string venv = std::string(VX_BENCH_PEER_VENV) + "/bin/python";
    return access(venv.c_str(), X_OK) == 0 ? venv : "/usr/bin/python3";
}

// `text` in single quotes for a shell command line.
inline std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Prints, once per program, which torch the peer runs: its version, BLAS,
// oneDNN and CPU code (bench/torch_peer_config.py).
inline void print_peer_config() {
    static const bool printed = [] {
        const std::string command = shell_quoted(peer_python()) + " " +
                                    shell_quoted(std::string(VX_BENCH_DIR) + "/torch_peer_config.py") + " 2>&1";
        std::string line;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buf[512] = {};
            if (std::fgets(buf, sizeof buf, pipe) != nullptr) {
                line = buf;
            }
            pclose(pipe);
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        std::printf("peer: %s\n", line.empty() ? (peer_python() + " does not start").c_str() : line.c_str());
        std::fflush(stdout);
        return true;
    }();
    (void) printed;
}

// A script of this folder run by the peer's interpreter (peer_python) as a
// child process that answers one line per command line
// (bench/torch_peer.py), with the thread count and `args` as its arguments.
// Not available when the interpreter, torch or the script is missing.
class TorchPeer {
public:
    TorchPeer(const char* script, int threads, const std::vector<std::string>& args = {}) {
        const std::string path   = std::string(VX_BENCH_DIR) + "/" + script;
        const std::string python = peer_python();
        print_peer_config();
        if (access(python.c_str(), X_OK) != 0 || access(path.c_str(), R_OK) != 0) {
            return;
        }
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0) {
            return;
        }
        if (pipe(from_child) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return;
        }
        const std::string count = std::to_string(threads);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            setenv("OPENBLAS_NUM_THREADS", count.c_str(), 1);
            setenv("OMP_NUM_THREADS", count.c_str(), 1);
            // The interpreter's own path as argv[0]: a venv's python finds
            // its packages through it.
            std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(path.c_str()),
                                       const_cast<char*>(count.c_str())};
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv(python.c_str(), argv.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        if (pid_ < 0) {
            close(to_child[1]);
            close(from_child[0]);
            return;
        }
        signal(SIGPIPE, SIG_IGN);
        in_  = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
    }
    ~TorchPeer() {
        print_attention();
        if (in_ != nullptr) {
            std::fclose(in_);
        }
        if (out_ != nullptr) {
            std::fclose(out_);
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
    }
    TorchPeer(const TorchPeer&)            = delete;
    TorchPeer& operator=(const TorchPeer&) = delete;

    // The answer to one command line, or "" when the peer is gone.
    std::string ask(const std::string& command) {
        if (in_ == nullptr || out_ == nullptr || std::fprintf(in_, "%s\n", command.c_str()) < 0 ||
            std::fflush(in_) != 0) {
            return "";
        }
        char line[512] = {};
        if (std::fgets(line, sizeof line, out_) == nullptr) {
            return "";
        }
        std::string answer = line;
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) {
            answer.pop_back();
        }
        return answer;
    }

    // Prints, once, which attention torch ran in the peer's set-ups (its
    // answer to "attention", bench/torch_peer.py: the kernels behind
    // torch.nn.functional.scaled_dot_product_attention); nothing when the
    // peer is gone or does not know the command. The peer's end prints it.
    void print_attention() {
        if (attention_printed_) {
            return;
        }
        attention_printed_       = true;
        const std::string answer = ask("attention");
        if (!answer.empty() && answer.rfind("error", 0) != 0) {
            std::printf("torch attention: %s\n", answer.c_str());
            std::fflush(stdout);
        }
    }

    // Whether a set-up answer is "ready" (or "ready <figures>", as the peers
    // of torch_peer.serve_runs and serve_named give); prints it otherwise.
    static bool ready(const std::string& answer) {
        if (answer != "ready" && answer.rfind("ready ", 0) != 0) {
            std::printf("torch peer: %s\n", answer.empty() ? "not available" : answer.c_str());
            return false;
        }
        return true;
    }

    // Sets the peer up; prints the peer's answer when it is not ready.
    bool setup(const std::string& command) { return ready(ask(command)); }

    // Milliseconds of one forward of the last set-up (or of the run that
    // `command` names, e.g. "run image"); negative on failure.
    double run_ms(const std::string& command = "run") {
        const std::string answer = ask(command);
        char*             end    = nullptr;
        const double      ms     = std::strtod(answer.c_str(), &end);
        return end != answer.c_str() ? ms : -1.0;
    }

private:
    pid_t pid_               = -1;
    FILE* in_                = nullptr;
    FILE* out_               = nullptr;
    bool  attention_printed_ = false;
};

// Multiply-add work of one node's product, in FLOP (two per multiply-add):
// matrix products, attention and convolutions (counted as direct sums, also
// when a kernel computes them with fewer, as Winograd's do); 0 for the
// other operations.
inline double node_product_flop(const ggml_tensor* t) {
    const ggml_tensor* a = t->src[0];
    const ggml_tensor* b = t->src[1];
    VXConv3dAttributes conv{};
    if (t->op == GGML_OP_MUL_MAT || t->op == GGML_OP_MUL_MAT_ID) {
        return 2.0 * double(a->ne[0]) * double(ggml_nelements(t)); // k per output
    }
    if (t->op == GGML_OP_FLASH_ATTN_EXT) {
        // q [D, Lq, H, B], k [D, Lk, Hk, B], v [Dv, Lk, Hk, B]
        const ggml_tensor* v = t->src[2];
        return 2.0 * double(a->ne[1]) * double(a->ne[2]) * double(a->ne[3]) * double(b->ne[1]) *
               double(a->ne[0] + v->ne[0]);
    }
    if (t->op == GGML_OP_CONV_2D) { // w [KW, KH, C, OC]
        return 2.0 * double(ggml_nelements(t)) * double(a->ne[0] * a->ne[1] * a->ne[2]);
    }
    if (vx_ggml_conv_3d_describe(t, &conv)) { // w [KW, KH, KD, C·OC]
        return 2.0 * double(ggml_nelements(t)) * double(a->ne[0] * a->ne[1] * a->ne[2]) * conv.in_channels;
    }
    return 0.0;
}

// The same summed over a graph's nodes.
inline double graph_product_flop(ggml_cgraph* graph) {
    double flop = 0.0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        flop += node_product_flop(ggml_graph_node(graph, i));
    }
    return flop;
}

// The products' work (as graph_product_flop counts it) of the graphs that
// one call of fn() computes through the library's execution engine: the
// scheduler offers each node to an evaluation callback that only counts.
// That call computes without the planner's fused steps (slower); time
// other calls.
template <typename Fn>
double counted_product_flop(Fn&& fn) {
    struct Count {
        double flop = 0.0;
        static bool offered(ggml_tensor* t, bool ask, void* data) {
            if (ask) {
                static_cast<Count*>(data)->flop += node_product_flop(t);
            }
            return false;
        }
    } count;
    vx_set_backend_eval_callback(Count::offered, &count);
    fn();
    vx_set_backend_eval_callback(nullptr, nullptr);
    return count.flop;
}

// The loop of fma_peak_gflops: `rounds` rounds of kFmaChains independent
// vector multiply-adds (enough chains to keep two FMA units busy through
// their latency); returns the sum of the chains so that none is dropped.
constexpr int kFmaChains = 12;

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) inline float fma_rounds_avx512(int64_t rounds) {
    __m512       acc[kFmaChains];
    const __m512 m = _mm512_set1_ps(0.999999f), a = _mm512_set1_ps(1e-6f);
    for (int j = 0; j < kFmaChains; ++j) {
        acc[j] = _mm512_set1_ps(float(j));
    }
    for (int64_t i = 0; i < rounds; ++i) {
        for (int j = 0; j < kFmaChains; ++j) {
            acc[j] = _mm512_fmadd_ps(acc[j], m, a);
        }
    }
    for (int j = 1; j < kFmaChains; ++j) {
        acc[0] = _mm512_add_ps(acc[0], acc[j]);
    }
    return _mm512_reduce_add_ps(acc[0]);
}

__attribute__((target("avx2,fma"))) inline float fma_rounds_avx2(int64_t rounds) {
    __m256       acc[kFmaChains];
    const __m256 m = _mm256_set1_ps(0.999999f), a = _mm256_set1_ps(1e-6f);
    for (int j = 0; j < kFmaChains; ++j) {
        acc[j] = _mm256_set1_ps(float(j));
    }
    for (int64_t i = 0; i < rounds; ++i) {
        for (int j = 0; j < kFmaChains; ++j) {
            acc[j] = _mm256_fmadd_ps(acc[j], m, a);
        }
    }
    for (int j = 1; j < kFmaChains; ++j) {
        acc[0] = _mm256_add_ps(acc[0], acc[j]);
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, acc[0]);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
}
#endif

// The same with the compiler's 4-lane vectors (multiply-adds where the
// target contracts them).
inline float fma_rounds_generic(int64_t rounds) {
    typedef float v4 __attribute__((vector_size(16)));
    v4       acc[kFmaChains];
    const v4 m = {0.999999f, 0.999999f, 0.999999f, 0.999999f}, a = {1e-6f, 1e-6f, 1e-6f, 1e-6f};
    for (int j = 0; j < kFmaChains; ++j) {
        acc[j] = v4{float(j), float(j), float(j), float(j)};
    }
    for (int64_t i = 0; i < rounds; ++i) {
        for (int j = 0; j < kFmaChains; ++j) {
            acc[j] = acc[j] * m + a;
        }
    }
    for (int j = 1; j < kFmaChains; ++j) {
        acc[0] += acc[j];
    }
    return acc[0][0] + acc[0][1] + acc[0][2] + acc[0][3];
}

// The widest multiply-add vectors this CPU has: their lanes and the loop over them.
struct FmaLoop {
    int         lanes;
    float       (*rounds)(int64_t);
    const char* name;
};

inline FmaLoop widest_fma_loop() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx512f")) {
        return {16, fma_rounds_avx512, "AVX-512"};
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return {8, fma_rounds_avx2, "AVX2 FMA"};
    }
#endif
    return {4, fma_rounds_generic, "4-lane vectors"};
}

// F32 multiply-add peak of `threads` threads of this machine in GFLOP/s,
// measured: every thread runs the multiply-add loop of the widest vectors
// at once (about 30 ms each), the best of five tries, so that a passing load
// lowers it less. Measured once per program and thread count, when first
// asked; that first time prints a line with the figure.
inline double fma_peak_gflops(int threads) {
    static std::map<int, double> measured;
    if (threads <= 0) {
        return 0.0;
    }
    if (const auto found = measured.find(threads); found != measured.end()) {
        return found->second;
    }
    const FmaLoop  loop   = widest_fma_loop();
    const int64_t  rounds = int64_t(1) << 24;
    const double   flop   = double(threads) * double(rounds) * kFmaChains * loop.lanes * 2.0;
    double         best   = 0.0;
    volatile float sink   = 0.0f;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::atomic<int>         waiting{threads};
        std::atomic<bool>        go{false};
        std::vector<float>       sums(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                waiting.fetch_sub(1);
                while (!go.load()) {
                }
                sums[t] = loop.rounds(rounds);
            });
        }
        while (waiting.load() > 0) {
            std::this_thread::yield();
        }
        const auto t0 = std::chrono::steady_clock::now();
        go.store(true);
        for (std::thread& t : pool) {
            t.join();
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best           = std::max(best, flop / s * 1e-9);
        for (float v : sums) {
            sink = sink + v;
        }
    }
    std::printf("FMA peak, measured: %.0f GFLOP/s on %d threads (F32 multiply-adds, %s, best of 5 tries)\n", best,
                threads, loop.name);
    std::fflush(stdout);
    return measured[threads] = best;
}

// "<GFLOP/s> GFLOP/s, <share> % of the FMA peak of <threads> cores" of
// `flop` in `ms` (nothing when either is unknown).
inline std::string throughput_text(double flop, double ms, int threads) {
    if (flop <= 0.0 || ms <= 0.0) {
        return "";
    }
    const double gflops = flop / (ms * 1e6);
    const double peak   = fma_peak_gflops(threads);
    char         text[160];
    if (peak > 0.0) {
        std::snprintf(text, sizeof text, "%.1f GFLOP/s, %.0f %% of the measured FMA peak of %d threads (%.0f GFLOP/s)",
                      gflops, 100.0 * gflops / peak, threads, peak);
    } else {
        std::snprintf(text, sizeof text, "%.1f GFLOP/s", gflops);
    }
    return text;
}

// Prints the products' work of one computation (graph_product_flop) and
// what ours and the peer reached with it in their median ms, on `threads`
// (by default those of the program's CPU back-end).
inline void print_throughput(const char* label, double flop, double ours_ms, double peer_ms, int threads = 0) {
    threads = threads > 0 ? threads : cpu_backend_threads();
    if (flop <= 0.0 || threads <= 0) {
        return;
    }
    std::printf("%s: %.1f GFLOP of products (convolutions as direct sums); ours %s", label, flop * 1e-9,
                throughput_text(flop, ours_ms, threads).c_str());
    if (peer_ms > 0.0) {
        std::printf("; torch %.1f GFLOP/s", flop / (peer_ms * 1e6));
    }
    std::printf("\n");
}

// The load average over the last minute; -1 when it cannot be read.
inline double load_average() {
    double load = -1.0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) {
            load = -1.0;
        }
        std::fclose(f);
    }
    return load;
}

// The load average when the program started, before its own runs raised
// it: a comparison's own load (both sides use every thread) is no sign of a
// busy machine, so "idle" is judged at the start.
inline const double kLoadAtProgramStart = load_average();

// Ratios of our time to the peer's, one per pair of runs.
struct RatioRange {
    double median  = 0.0;
    double lowest  = 0.0;
    double highest = 0.0;
    int    runs    = 0; // 0: no peer figures
};

inline RatioRange ratio_range(const std::vector<double>& ours, const std::vector<double>& peer) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
        if (peer[i] > 0.0) {
            ratios.push_back(ours[i] / peer[i]);
        }
    }
    RatioRange r;
    if (ratios.empty()) {
        return r;
    }
    r.median  = median(ratios);
    r.lowest  = *std::min_element(ratios.begin(), ratios.end());
    r.highest = *std::max_element(ratios.begin(), ratios.end());
    r.runs    = static_cast<int>(ratios.size());
    return r;
}

// Figures of ours against a peer timed in turns.
struct PairedMs {
    double              ours = 0.0;          // median ms
    double              peer = 0.0;          // median ms; 0 when the peer failed
    RatioRange          ratio;               // ours/peer, run by run
    std::vector<double> ours_runs, peer_runs; // ms of every timed run, in order
    double              load_before = -1.0;  // load average when the comparison started
    double              load_after  = -1.0;  // and when it ended
};

// Fewest timed runs of each side in a comparison: single runs move a ratio
// by more than the margins of the goals.
constexpr int kMinPairedRuns = 5;

// The figure line of a comparison: the median ratio with its lowest and
// highest, the number of runs, the load average before and after and at the
// program's start; a program that started above load 1 says that its
// figures are not those of an idle machine.
inline void print_ratio_line(const char* label, const RatioRange& r, double load_before, double load_after) {
    if (r.runs == 0) {
        return;
    }
    std::printf("%s: %.3f median of %d alternating runs (lowest %.3f, highest %.3f); load average %.2f before, "
                "%.2f after, %.2f at the program's start%s\n",
                label, r.median, r.runs, r.lowest, r.highest, load_before, load_after, kLoadAtProgramStart,
                kLoadAtProgramStart > 1.0 ? "; started above load 1: not an idle machine, figures not trusted" : "");
}

// Times both sides in turns, one run of ours then one of the peer, so that
// load changes fall on both alike: one warm-up run of each, then `runs` (at
// least kMinPairedRuns) of each. Each callable returns its own
// milliseconds (the peer negative when it failed, which ends its runs and
// gives a peer of 0). Prints the figure line of the ratio under `label`.
template <typename Ours, typename Peer>
PairedMs paired_median_ms(int runs, Ours&& ours, Peer&& peer, const char* label = "ours/torch") {
    PairedMs out;
    out.load_before = load_average();
    runs            = std::max(runs, kMinPairedRuns);
    ours();
    bool peer_ok = peer() >= 0.0;
    for (int i = 0; i < runs; ++i) {
        out.ours_runs.push_back(ours());
        if (peer_ok) {
            const double ms = peer();
            peer_ok         = ms >= 0.0;
            out.peer_runs.push_back(ms);
        }
    }
    out.load_after = load_average();
    out.ours       = median(out.ours_runs);
    if (!peer_ok) {
        out.peer_runs.clear();
    }
    out.peer  = median(out.peer_runs);
    out.ratio = ratio_range(out.ours_runs, out.peer_runs);
    print_ratio_line(label, out.ratio, out.load_before, out.load_after);
    return out;
}

// paired_median_ms of one call of `ours` (timed here) against one "run" of
// a peer set up beforehand (`peer_ready`: its set-up answered "ready").
// The peer's run is the one `command` names.
template <typename Fn>
PairedMs paired_with_peer(int runs, Fn&& ours, TorchPeer& peer, bool peer_ready, const char* label = "ours/torch",
                          const std::string& command = "run") {
    return paired_median_ms(
        runs, [&] { return timed_ms(ours); }, [&] { return peer_ready ? peer.run_ms(command) : -1.0; }, label);
}

// Has the peer convert its computation (as last set up) to OpenVINO, a
// second anchor beside torch: its "openvino" exports the same torch code
// (torch.export), converts it (openvino.convert_model) and compiles it for
// the CPU with the peer's threads, F32 precision and the latency hint
// (bench/torch_peer.py). Prints what runs, or why nothing does (openvino
// not installed, the peer not ready); whether it runs.
inline bool openvino_setup(TorchPeer& peer, bool peer_ready) {
    const std::string answer = peer_ready ? peer.ask("openvino") : "";
    const bool        ready  = answer.rfind("ready ", 0) == 0;
    std::printf("OpenVINO: %s\n", ready ? answer.c_str() + 6 : answer.empty() ? "not available" : answer.c_str());
    std::fflush(stdout);
    return ready;
}

// Ours (`ours_ms`: ms of one run) and one run of the peer's OpenVINO
// conversion (openvino_setup) timed in turns (paired_median_ms) under
// `label`; a peer of 0 without the conversion.
template <typename Ours>
PairedMs paired_with_openvino(int runs, Ours&& ours_ms, TorchPeer& peer, bool openvino_ready,
                              const char* label = "ours/OpenVINO") {
    return paired_median_ms(
        runs, ours_ms, [&] { return openvino_ready ? peer.run_ms("run_openvino") : -1.0; }, label);
}

// The thread counts of a scaling comparison: 1, 4, 8 and every core this
// process may use (counts above that left out).
inline std::vector<int> scaling_threads() {
    const int           all = std::max(1, vx_get_num_physical_cores());
    std::vector<int>    out;
    for (int t : {1, 4, 8, all}) {
        if (t <= all && (out.empty() || out.back() < t)) {
            out.push_back(t);
        }
    }
    return out;
}

// Times ours (ours_ms(threads): ms of one run on that many threads) and the
// peer's `command` (after "threads <count>") in turns at every count of
// scaling_threads(), a warm-up of each then the median of `runs` runs of
// each, and prints a line per count with the speed-up over one thread;
// then sets the peer back to `threads` (ours takes its count per run).
// VX_BENCH_SCALING=0 in the environment leaves the comparison out (the
// programs' goals are at their own thread count; one thread takes longest).
template <typename Ours>
void print_thread_scaling(const char* label, Ours&& ours_ms, TorchPeer& peer, bool peer_ready, int threads,
                          int runs = 3, const std::string& command = "run") {
    const char* scaling = std::getenv("VX_BENCH_SCALING");
    if (scaling != nullptr && std::string(scaling) == "0") {
        std::printf("%s, threads: not compared (VX_BENCH_SCALING=0)\n", label);
        return;
    }
    std::printf("%s, threads (median of %d alternating runs; speed-up over one thread):\n", label, runs);
    double ours_one = 0.0, peer_one = 0.0;
    for (int t : scaling_threads()) {
        const bool          with_peer = peer_ready && peer.ask("threads " + std::to_string(t)) == "ready";
        std::vector<double> ours, theirs;
        ours_ms(t);
        if (with_peer) {
            peer.run_ms(command);
        }
        for (int i = 0; i < runs; ++i) {
            ours.push_back(ours_ms(t));
            if (with_peer) {
                theirs.push_back(peer.run_ms(command));
            }
        }
        const double o = median(ours), p = with_peer ? median(theirs) : 0.0;
        ours_one       = ours_one > 0.0 ? ours_one : o;
        peer_one       = peer_one > 0.0 ? peer_one : p;
        std::printf("  %2d: ours %9.1f ms (x%.1f)", t, o, ours_one / o);
        if (p > 0.0) {
            std::printf(", torch %9.1f ms (x%.1f), ours/torch %.2f", p, peer_one / p, o / p);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    if (peer_ready) {
        peer.ask("threads " + std::to_string(threads));
    }
}

} // namespace vx_bench
