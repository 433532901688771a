// Fibo 2.0 networks for the network and runner tests: the small size of the
// torch reference, a catalogue from which the runner detects a given size,
// parameters holding the fan-in values of their names, and inputs.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include <memory>

#include "model/diffusion/fibo2/fibo2.h"
#include "model/diffusion/fibo2/fibo2_model.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace fibo2_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 128 in two heads of 64, 3 main blocks with cross-attention on block
// 1, one refiner block, two perceiver layers of 128 queries, 16 channels,
// bundles of 32 (tests/fixtures/fibo2/generate.py).
inline Fibo2::Fibo2Config small_config() {
    Fibo2::Fibo2Config c;
    c.dim                    = 128;
    c.head_dim               = 64;
    c.channels               = 16;
    c.text_dim               = 32;
    c.depth                  = 3;
    c.noise_refiner_layers   = 1;
    c.perceiver_layers       = 2;
    c.num_latents            = 128;
    c.ffn_hidden_dim         = 192;
    c.cross_attention_layers = {1};
    return c;
}

// F32 entries of every parameter of a network of `c` under kPrefix.
inline TensorStorageMap catalogue(const Fibo2::Fibo2Config& c) {
    return vx_test::block_catalogue(Fibo2::Fibo2Model(c), kPrefix);
}

// The fan-in values of the parameter `name` of extents `ne`.
inline std::vector<float> values_of(const std::string& name, const int64_t* ne, int n_dims) {
    return vx_test::fan_in_values(name, ne, n_dims);
}

// Every parameter of `p` set to the fan-in values of its name.
inline void seed(vx_test::BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        p.set(name, values_of(name, t->ne, ggml_n_dims(t)));
    }
}

// An input of `count` values of `name` in [-1, 1].
inline std::vector<float> input(const std::string& name, int64_t count) {
    return vx_test::fixture_values(name, count, -1.0, 1.0);
}

// A runner on the helper back-end whose weights hold the fan-in values of
// their names, resident in one buffer.
struct SeededFibo2 : vx_test::FanInRunner<Fibo2::Fibo2Runner> {
    explicit SeededFibo2(const TensorStorageMap& entries) : FanInRunner(entries, kPrefix) {}
};

// A host input of `shape` holding the values of `name` in [-1, 1].
inline vx::Tensor<float> tensor(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, input(name, count));
}

} // namespace fibo2_test
