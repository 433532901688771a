// The catalogue of a small gated T5 encoder, and the value rules of its
// test weights shared with the torch re-implementation of
// tests/fixtures/t5/generate.py (fixture_values by full name: matrices
// uniform in +-1/sqrt(innermost extent), norm weights uniform in [-1, 1]).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block.h"
#include "support/fixture_values.h"

namespace vx_test {

struct T5Sizes {
    int64_t model;
    int64_t inner; // heads of 64
    int64_t ff;
    int64_t vocab;
    int64_t blocks;
};

inline void add_f32_entry(TensorStorageMap& map, const std::string& name, std::vector<int64_t> ne) {
    map[name] = TensorStorage(name, GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
}

// Every weight of the encoder under `prefix`; `umt5` gives every block a bias table.
inline void add_t5_entries(TensorStorageMap& map, const std::string& prefix, const T5Sizes& s, bool umt5) {
    const std::string p = prefix + ".";
    add_f32_entry(map, p + "shared.weight", {s.model, s.vocab});
    for (int64_t i = 0; i < s.blocks; ++i) {
        const std::string b = p + "encoder.block." + std::to_string(i) + ".";
        for (const char* c : {"q", "k", "v"}) {
            add_f32_entry(map, b + "layer.0.SelfAttention." + c + ".weight", {s.model, s.inner});
        }
        add_f32_entry(map, b + "layer.0.SelfAttention.o.weight", {s.inner, s.model});
        if (i == 0 || umt5) {
            add_f32_entry(map, b + "layer.0.SelfAttention.relative_attention_bias.weight", {s.inner / 64, 32});
        }
        add_f32_entry(map, b + "layer.0.layer_norm.weight", {s.model});
        add_f32_entry(map, b + "layer.1.DenseReluDense.wi_0.weight", {s.model, s.ff});
        add_f32_entry(map, b + "layer.1.DenseReluDense.wi_1.weight", {s.model, s.ff});
        add_f32_entry(map, b + "layer.1.DenseReluDense.wo.weight", {s.ff, s.model});
        add_f32_entry(map, b + "layer.1.layer_norm.weight", {s.model});
    }
    add_f32_entry(map, p + "encoder.final_layer_norm.weight", {s.model});
}

// The values of the F32 weight `name` by the rules above.
inline void fill_t5_weight(const std::string& name, ggml_tensor* t) {
    const double a = ggml_n_dims(t) == 2 ? 1.0 / std::sqrt(static_cast<double>(t->ne[0])) : 1.0;
    const std::vector<float> v = fixture_values(name, ggml_nelements(t), -a, a);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

} // namespace vx_test
