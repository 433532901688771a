// Model loading figures on a 512 MiB safetensors file of F16 weights (written
// to a temporary folder and removed at the end; page cache warm): read
// throughput with 1/4/8 loading threads by plain reads and out of a mapping
// (goal: at least 2 GB/s with 8 threads), the time to memory-map all tensors,
// and F16 -> Q8_0 conversion throughput.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_model_file.h"
#include "model_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int N_TENSORS   = 64;
constexpr int64_t ROW     = 4096;
constexpr int64_t ROWS    = 1024;
constexpr uint64_t TENSOR = (uint64_t)ROW * ROWS * 2; // 8 MiB of F16
constexpr uint64_t TOTAL  = TENSOR * N_TENSORS;       // 512 MiB

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string name_of(int i) { return "model.diffusion_model.blocks." + std::to_string(i) + ".weight"; }

// Destination tensors of one type over one buffer (pre-touched).
struct Destinations : vx_bench::Destinations {
    Destinations(ggml_type type, bool allocate)
        : vx_bench::Destinations(type, N_TENSORS, ROW, ROWS, name_of, allocate) {}
};

// Best of three loads; seconds, or a negative value when a load failed.
double time_load(ModelLoader& loader, Destinations& dst, bool use_mmap, int threads) {
    double best = 1e30;
    for (int rep = 0; rep < 3; rep++) {
        loader.invalidate_file_data(); // each run makes its own mapping
        loader.n_threads = threads;
        const auto start = Clock::now();
        if (!loader.load_tensors(dst.callback(), use_mmap, nullptr, false)) {
            return -1.0;
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

} // namespace

int main() {
    vx_bench::TempFolder folder("bench_load");
    if (!folder.ok()) {
        return 1;
    }
    const std::string path = folder.path() + "/model.safetensors";
    int status             = 0;
    {
        const auto write_start = Clock::now();
        if (!vx_bench::write_f16_model(path, N_TENSORS, ROW, ROWS, name_of)) {
            return 1;
        }
        std::printf("wrote %s: %d F16 tensors of %lld x %lld, %.0f MiB, in %.2f s\n", path.c_str(), N_TENSORS,
                    (long long)ROWS, (long long)ROW, (double)TOTAL / 1048576.0, seconds_since(write_start));
        vx_bench::warm_page_cache(path);

        ModelLoader loader;
        if (!loader.init_from_file(path)) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return 1;
        }

        Destinations f16(GGML_TYPE_F16, true);
        std::printf("\nread into host F16 tensors (best of 3, warm cache):\n");
        std::printf("  threads   read() GB/s   mmap copy GB/s\n");
        double read8 = 0.0, mmap8 = 0.0;
        for (int threads : {1, 4, 8}) {
            const double t_read = time_load(loader, f16, false, threads);
            const double t_mmap = time_load(loader, f16, true, threads);
            if (t_read < 0 || t_mmap < 0) {
                std::fprintf(stderr, "load failed\n");
                status = 1;
                break;
            }
            const double g_read = (double)TOTAL / t_read / 1e9, g_mmap = (double)TOTAL / t_mmap / 1e9;
            std::printf("  %7d   %11.2f   %14.2f\n", threads, g_read, g_mmap);
            if (threads == 8) {
                read8 = g_read;
                mmap8 = g_mmap;
            }
        }
        if (status == 0) {
            const double best = std::max(read8, mmap8);
            std::printf("  goal >= 2 GB/s with 8 threads: %s (best %.2f GB/s)\n", best >= 2.0 ? "met" : "MISSED",
                        best);
        }

        // Pointing every tensor into the mapping (mapping made in the call).
        double t_map = 1e30, t_process = 1e30;
        size_t stores = 0;
        for (int rep = 0; rep < 3; rep++) {
            loader.invalidate_file_data();
            auto start = Clock::now();
            loader.process_model_files(true, false);
            t_process = std::min(t_process, seconds_since(start));
            loader.invalidate_file_data();
            Destinations mapped(GGML_TYPE_F16, false);
            start  = Clock::now();
            stores = loader.mmap_tensors(mapped.tensors, {}, false).size();
            t_map  = std::min(t_map, seconds_since(start));
        }
        std::printf("\nmmap: process_model_files (map the file) %.3f ms; mmap_tensors for %d tensors, %zu store(s): "
                    "%.3f ms\n",
                    t_process * 1e3, N_TENSORS, stores, t_map * 1e3);

        // F16 -> Q8_0 on load, and the conversion routine alone on one thread.
        Destinations q8(GGML_TYPE_Q8_0, true);
        std::printf("\nF16 -> Q8_0 on load (source MB/s, best of 3):\n");
        for (int threads : {1, 8}) {
            const double t = time_load(loader, q8, false, threads);
            if (t < 0) {
                std::fprintf(stderr, "conversion load failed\n");
                status = 1;
                break;
            }
            std::printf("  %d thread(s): %.0f MB/s\n", threads, (double)TOTAL / t / 1e6);
        }
        std::vector<ggml_fp16_t> src(ROW * ROWS);
        std::vector<char> out(ggml_row_size(GGML_TYPE_Q8_0, ROW) * ROWS);
        double t_convert = 1e30;
        for (int rep = 0; rep < 5; rep++) {
            const auto start = Clock::now();
            convert_tensor(src.data(), GGML_TYPE_F16, out.data(), GGML_TYPE_Q8_0, ROWS, ROW);
            t_convert = std::min(t_convert, seconds_since(start));
        }
        std::printf("  convert_tensor alone, one 8 MiB tensor, 1 thread: %.0f MB/s\n", (double)TENSOR / t_convert / 1e6);
    }
    return status;
}
