// Small Lens networks for the model and runner tests: the width-128
// configuration of tests/fixtures/lens/generate.py, catalogues a runner detects
// it from, a runner (its text-layer width through the network override) whose
// weights hold the fan-in values of their names, and its inputs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/lens/lens.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace lens_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 128 in 2 heads of 64, 2 blocks, 8 latent channels in and out, two
// stacked 32-wide text layers.
inline Lens::LensConfig small_config() {
    Lens::LensConfig c;
    c.in_channels          = 8;
    c.out_channels         = 2;
    c.num_layers           = 2;
    c.attention_head_dim   = 64;
    c.num_attention_heads  = 2;
    c.text_hidden_size     = 32;
    c.selected_layer_count = 2;
    return c;
}

// The override entry that gives the runner the small text-layer width.
inline Lens::LensConfig text_width(int64_t width) {
    Lens::LensConfig c;
    c.text_hidden_size = width;
    return c;
}

// F32 entries of every parameter of a network of `c` under kPrefix.
inline TensorStorageMap catalogue(const Lens::LensConfig& c) {
    return vx_test::block_catalogue(Lens::LensModel(c), kPrefix);
}

// A runner on the helper back-end detected from catalogue(c) with c's
// text-layer width given through the network override, its weights holding
// vx_test::fan_in_values of their names.
struct SeededLens : vx_test::FanInRunner<Lens::LensRunner> {
    explicit SeededLens(const Lens::LensConfig& c)
        : FanInRunner(vx_test::made_by, [&](const auto& manager) {
              vx_test::ScopedNetworkOverride widths("lens", {text_width(c.text_hidden_size), ""});
              return std::make_unique<Lens::LensRunner>(vx_test::helper_backend(), catalogue(c), kPrefix, manager);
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
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/lens/refs.bin");
    return vx_test::reference_array(arrays, name);
}

} // namespace lens_test
