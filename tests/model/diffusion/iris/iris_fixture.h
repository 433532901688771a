// Small Iris-3B networks for the model and runner tests: the configuration of
// tests/fixtures/iris/generate.py, catalogues a runner detects it from, a
// runner (its text side through the network override) whose weights hold the
// fan-in values of their names, and its inputs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/iris/iris.h"
#include "support/block_catalogue.h"
#include "support/compute_threads.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace iris_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 64 in 4 heads of 16 over 2 key/value heads, 3 trunk blocks of which
// 2 two-stream, patch 4, 5 text slots of 3 stacked 16-wide layers, pixel
// tokens of 8, 2 pixel blocks compressing to 32 in 2 heads.
inline Iris::IrisConfig small_config() {
    Iris::IrisConfig c;
    c.hidden_size     = 64;
    c.depth           = 3;
    c.dual_depth      = 2;
    c.head_dim        = 16;
    c.heads           = 4;
    c.kv_heads        = 2;
    c.mlp_hidden      = 96;
    c.patch_size      = 4;
    c.text_dim        = 16;
    c.text_len        = 5;
    c.text_layers     = 3;
    c.text_heads      = 2;
    c.text_mlp_hidden = 24;
    c.pixel_dim       = 8;
    c.pixel_hidden    = 32;
    c.pixel_heads     = 2;
    c.pixel_depth     = 2;
    return c;
}

// F32 entries (metadata only) of every parameter of a network of `c` under kPrefix.
inline TensorStorageMap catalogue(const Iris::IrisConfig& c) {
    return vx_test::block_catalogue(Iris::IrisModel(c), kPrefix);
}

// A runner on the helper back-end detected from catalogue(c), c's text side
// accepted through the network override, its weights holding
// vx_test::fan_in_values of their names.
struct SeededIris : vx_test::FanInRunner<Iris::IrisRunner> {
    explicit SeededIris(const Iris::IrisConfig& c)
        : FanInRunner(vx_test::made_by, [&](const auto& manager) {
              vx_test::ScopedNetworkOverride text_side("Iris-3B", {c, ""});
              return std::make_unique<Iris::IrisRunner>(vx_test::helper_backend(), catalogue(c), kPrefix, manager);
          }) {}
};

// An input of `shape` holding vx_test::fixture_values of `name` in [-1, 1].
inline vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

inline const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/iris/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The padding mask of the fixture: three real tokens (one weighted), two padding slots.
inline vx::Tensor<float> padding_mask() { return vx::Tensor<float>({5}, {1.0f, 0.5f, 1.0f, 0.0f, 0.0f}); }

} // namespace iris_test
