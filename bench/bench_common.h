// Pieces every benchmark program shares: the CPU back-end it computes on and
// the median time of repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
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

} // namespace vx_bench
