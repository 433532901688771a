// Pieces every benchmark program shares: the CPU back-end it computes on,
// weights written and read as F32 values, and the median time of repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/ggml_extend_backend.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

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

// A tensor's values as F32, whatever its type.
inline std::vector<float> tensor_f32(const ggml_tensor* t) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    std::vector<float> out(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
    } else {
        ggml_get_type_traits(t->type)->to_float(bytes.data(), out.data(), ggml_nelements(t));
    }
    return out;
}

// Writes F32 values converted to the tensor's type.
inline void set_tensor_f32(ggml_tensor* t, const std::vector<float>& v) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), v.data(), bytes.size());
    } else {
        ggml_get_type_traits(t->type)->from_float_ref(v.data(), bytes.data(), ggml_nelements(t));
    }
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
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
