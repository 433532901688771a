// Weights made from a seed, value by value, identically here and in the
// torch re-implementations (tests/fixtures/clip/clip_reference.py), so that
// full-size networks are compared without storing their weights. Value i of
// the array NAME is offset + 2^-e * (k - 2^19) / 2^19, with k the top 20 bits
// of splitmix64(splitmix64(fnv1a64(NAME) + seed) + (i + 1) * golden); with
// offset 0, or offset 1 and e <= 4, every value is exact in float32.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

namespace vx_test {

inline uint64_t fnv1a64(const std::string& text) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : text) {
        h = (h ^ c) * 0x100000001B3ull;
    }
    return h;
}

inline uint64_t splitmix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct SeededSpec {
    int   e      = 0;
    float offset = 0.0f;
};

// The scale rule of the seeded weights: pixel values 2, norm gains 1 +- 2^-3,
// norm biases 2^-3, other biases 2^-4, token and class embeddings 1,
// position embeddings 2^-2, matrices 2^-round(log2(sqrt(fan-in))) with the
// fan-in every extent but the outermost.
inline SeededSpec seeded_spec(const std::string& name, const ggml_tensor* t) {
    auto ends = [&](const std::string& s) {
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    const bool norm = name.find("norm") != std::string::npos;
    if (name == "pixel_values") {
        return {-1, 0.0f};
    }
    if (norm && ends(".weight")) {
        return {3, 1.0f};
    }
    if (norm && ends(".bias")) {
        return {3, 0.0f};
    }
    if (ends(".bias")) {
        return {4, 0.0f};
    }
    if (ends("token_embedding.weight") || ends("class_embedding")) {
        return {0, 0.0f};
    }
    if (ends("position_embedding.weight")) {
        return {2, 0.0f};
    }
    const int64_t fan_in = ggml_nelements(t) / t->ne[ggml_n_dims(t) - 1];
    return {static_cast<int>(std::lround(std::log2(std::sqrt(static_cast<double>(fan_in))))), 0.0f};
}

// `count` values of the array NAME from flat index `first`.
inline std::vector<float> seeded_values(const std::string& name, uint64_t seed, SeededSpec spec, int64_t count,
                                        int64_t first = 0) {
    const uint64_t     key   = splitmix64(fnv1a64(name) + seed);
    const double       scale = std::ldexp(1.0, -spec.e) / 524288.0;
    std::vector<float> out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        const uint64_t k = splitmix64(key + static_cast<uint64_t>(first + i + 1) * 0x9E3779B97F4A7C15ull) >> 44;
        out[static_cast<size_t>(i)] =
            static_cast<float>(spec.offset + scale * (static_cast<double>(k) - 524288.0));
    }
    return out;
}

} // namespace vx_test
