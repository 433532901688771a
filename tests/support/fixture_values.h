// The counter-based generator of test weights and inputs, shared with the
// fixture scripts (fixture_values in tests/fixtures/reference_arrays.py) and
// the benchmarks that compare with a torch peer: values are seeded by a
// tensor's full name, so neither side stores them.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vx_test {

// lo + (hi - lo) * u with u from a hash of (name, index); on a grid of `step` when it is > 0.
inline std::vector<float> fixture_values(const std::string& name, int64_t count, double lo, double hi,
                                         double step = 0.0) {
    uint32_t seed = 0x811C9DC5u;
    for (unsigned char c : name) {
        seed = (seed ^ c) * 0x01000193u;
    }
    std::vector<float> out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        uint32_t x = seed * 0x9E3779B9u + static_cast<uint32_t>(i) * 0x85EBCA6Bu;
        x ^= x >> 16;
        x *= 0x7FEB352Du;
        x ^= x >> 15;
        x *= 0x846CA68Bu;
        x ^= x >> 16;
        double v = lo + (hi - lo) * (static_cast<double>(x) / 4294967296.0);
        if (step > 0.0) {
            v = std::nearbyint(v / step) * step;
        }
        out[static_cast<size_t>(i)] = static_cast<float>(v);
    }
    return out;
}

// A parameter's values: matrices uniform in +-1/sqrt(fan-in) on a 1/1024
// grid, vectors in +-1 (fan_in_values in tests/fixtures/reference_arrays.py).
inline std::vector<float> fan_in_values(const std::string& name, const int64_t* ne, int n_dims) {
    int64_t count = 1;
    for (int i = 0; i < n_dims; ++i) {
        count *= ne[i];
    }
    if (n_dims >= 2) {
        const double a = 1.0 / std::sqrt(static_cast<double>(count / ne[n_dims - 1]));
        return fixture_values(name, count, -a, a, 1.0 / 1024);
    }
    return fixture_values(name, count, -1.0, 1.0);
}

} // namespace vx_test
