// Small Ideogram 4 networks for the runner tests: the test-only width
// override, catalogues from which the runner detects a layer count (with an
// optional unconditional copy), a runner whose weights hold the fan-in values
// of their names, and its inputs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/ideogram4/ideogram4.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace ideogram4_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 256 in two heads of 128, SwiGLU width 512, modulation width 64, text
// tokens of 13 stacked states 8 wide (tests/fixtures/ideogram4/generate.py).
inline Ideogram4::Ideogram4Config small_config(int64_t layers = 2) {
    Ideogram4::Ideogram4Config c;
    c.emb_dim           = 256;
    c.num_heads         = 2;
    c.num_layers        = layers;
    c.intermediate_size = 512;
    c.adaln_dim         = 64;
    c.llm_cond_dim      = 13 * 8;
    return c;
}

// The small widths for runners built while it lives.
struct SmallWidths {
    vx_test::ScopedNetworkOverride entry{"ideogram4", vx::NetworkOverride{small_config(), ""}};
};

// F32 entries of every parameter of a network of `c` under `prefix`.
inline TensorStorageMap network_entries(const Ideogram4::Ideogram4Config& c, const std::string& prefix) {
    return vx_test::block_catalogue(Ideogram4::Ideogram4Transformer(c), prefix);
}

// The main network of `c`, and with `uncond` its copy under ".uncond.".
inline TensorStorageMap catalogue(const Ideogram4::Ideogram4Config& c, bool uncond) {
    TensorStorageMap out = network_entries(c, kPrefix);
    if (uncond) {
        for (auto& [name, storage] : network_entries(c, kPrefix + ".uncond")) {
            out[name] = storage;
        }
    }
    return out;
}

// A runner of the small widths on the helper back-end whose weights hold
// vx_test::fan_in_values of their names, resident in one buffer.
struct SeededRunner : SmallWidths, vx_test::FanInRunner<Ideogram4::Ideogram4Runner> {
    explicit SeededRunner(bool uncond) : FanInRunner(catalogue(small_config(), uncond), kPrefix) {}
};

// An input of `shape` holding vx_test::fixture_values of `name` in [-1, 1].
inline vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

} // namespace ideogram4_test
