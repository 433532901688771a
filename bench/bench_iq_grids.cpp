// Set-up figures of the grid quantisers: the seconds the tensor library
// spends building a grid type's neighbour tables the first time a process
// quantises to it (goal: at most 1 s for all of them together), then the
// milliseconds of converting 1024 rows of 4096 values once the tables exist.
// The set-up happens once per process, so each figure is a single run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "model_io/model_loader.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main() {
    vx_bench::print_load("at start");
    const int64_t row = 4096, rows = 1024;
    std::vector<float> values((size_t)(row * rows));
    for (size_t i = 0; i < values.size(); i++) {
        values[i] = (float)((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
    }
    const std::vector<float> importance((size_t)row, 1.0f);
    double total = 0.0;
    for (ggml_type type : {GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ2_S, GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ3_S,
                           GGML_TYPE_IQ1_S, GGML_TYPE_IQ1_M}) {
        auto t0 = std::chrono::steady_clock::now();
        ggml_quantize_init(type);
        const double setup = seconds_since(t0);
        total += setup;
        std::string out(ggml_row_size(type, row) * rows, '\0');
        t0 = std::chrono::steady_clock::now();
        convert_tensor(values.data(), GGML_TYPE_F32, out.data(), type, rows, row, importance);
        std::printf("%-8s set-up %6.3f s, conversion %8.1f ms\n", ggml_type_name(type), setup,
                    seconds_since(t0) * 1000.0);
    }
    std::printf("set-up of all grid types: %.3f s (goal at most 1 s: %s)\n", total, total <= 1.0 ? "met" : "missed");
    vx_bench::print_load("at end");
    return 0;
}
