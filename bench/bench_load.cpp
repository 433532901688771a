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
#include <filesystem>
#include <string>
#include <vector>

#include "bench_model_files.h"
#include "model_io/model_loader.h"
#include "model_io/safetensors_io.h"

namespace fs = std::filesystem;

using namespace vx_bench;

int main() {
    char folder_template[] = "/tmp/bench_load_XXXXXX";
    const char* folder     = mkdtemp(folder_template);
    if (folder == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(folder) + "/model.safetensors";
    int status             = 0;
    {
        ModelLoader loader;
        SafetensorsStreamingWriter writer;
        if (!prepare_model(writer, path, loader)) {
            fs::remove_all(folder);
            return 1;
        }
        if (print_load_table(loader, "safetensors") < 0) {
            status = 1;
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
                    t_process * 1e3, MODEL_TENSORS, stores, t_map * 1e3);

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
            std::printf("  %d thread(s): %.0f MB/s\n", threads, (double)MODEL_SIZE / t / 1e6);
        }
        std::vector<ggml_fp16_t> src(MODEL_ROW * MODEL_ROWS);
        std::vector<char> out(ggml_row_size(GGML_TYPE_Q8_0, MODEL_ROW) * MODEL_ROWS);
        double t_convert = 1e30;
        for (int rep = 0; rep < 5; rep++) {
            const auto start = Clock::now();
            convert_tensor(src.data(), GGML_TYPE_F16, out.data(), GGML_TYPE_Q8_0, MODEL_ROWS, MODEL_ROW);
            t_convert = std::min(t_convert, seconds_since(start));
        }
        std::printf("  convert_tensor alone, one 8 MiB tensor, 1 thread: %.0f MB/s\n", (double)TENSOR_SIZE / t_convert / 1e6);
    }
    fs::remove_all(folder);
    return status;
}
