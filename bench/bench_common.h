// Pieces every benchmark program shares: the CPU back-end it computes on and
// the median time of repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/ggml_extend_backend.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace vx_bench {

// One CPU back-end per program, with the given thread count on first use.
inline ggml_backend_t cpu_backend(int threads) {
    static ggml_backend_t backend = [threads] {
        ggml_backend_t b = vx_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(b, threads);
        return b;
    }();
    return backend;
}

// Middle value of the figures (the upper one of the two middles); 0 for none.
inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median milliseconds of `runs` calls after one warm-up call.
template <typename Fn>
double median_ms(int runs, Fn&& fn) {
    fn();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return median(std::move(ms));
}

// Runs a script of the benchmark folder with /usr/bin/python3 (the peer that
// figures are compared with) and returns the first line it prints; empty when
// python or the script is missing or nothing was printed.
inline std::string run_python_peer(const std::string& script, const std::string& args) {
    const std::string path = std::string(VX_BENCH_DIR) + "/" + script;
    if (access("/usr/bin/python3", X_OK) != 0 || access(path.c_str(), R_OK) != 0) {
        return {};
    }
    FILE* pipe = popen(("/usr/bin/python3 " + path + " " + args).c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    char line[512] = {};
    const bool got = std::fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    return got ? std::string(line) : std::string();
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

} // namespace vx_bench
