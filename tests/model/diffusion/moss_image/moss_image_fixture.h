// Small MOSS-Image networks for the model and runner tests: the width-128
// configuration of tests/fixtures/moss_image/generate.py, catalogues a runner
// detects it from, a runner whose weights hold the fan-in values of their
// names, and its inputs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/moss_image/moss_image.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace moss_image_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 128 in heads of 32, 3 joint blocks, feed-forward 192, 16 latent
// channels, a 48-wide text, 64 timestep features.
inline MOSSImage::MOSSImageConfig small_config() {
    MOSSImage::MOSSImageConfig c;
    c.dim               = 128;
    c.ffn_dim           = 192;
    c.text_dim          = 48;
    c.channels          = 16;
    c.head_dim          = 32;
    c.depth             = 3;
    c.timestep_freq_dim = 64;
    return c;
}

// The parameters of a network of `c` under `prefix`, with their shapes.
inline std::map<std::string, std::vector<int64_t>> parameter_shapes(const MOSSImage::MOSSImageConfig& c,
                                                                    const std::string& prefix = kPrefix) {
    return vx_test::block_shapes(MOSSImage::Model(c), prefix);
}

// F32 entries of every parameter of a network of `c` under kPrefix.
inline TensorStorageMap catalogue(const MOSSImage::MOSSImageConfig& c) {
    return vx_test::block_catalogue(MOSSImage::Model(c), kPrefix);
}

// A runner on the helper back-end detected from catalogue(c), its weights
// holding vx_test::fan_in_values of their names.
struct SeededMOSSImage : vx_test::FanInRunner<MOSSImage::MOSSImageRunner> {
    explicit SeededMOSSImage(const MOSSImage::MOSSImageConfig& c) : FanInRunner(catalogue(c), kPrefix) {}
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
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/moss_image/refs.bin");
    return vx_test::reference_array(arrays, name);
}

} // namespace moss_image_test
