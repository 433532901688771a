// Small Ernie Image networks for the model and runner tests: the width-128
// configuration of tests/fixtures/ernie_image/generate.py, catalogues a runner
// detects it from, a runner whose weights hold the fan-in values of their
// names, and its inputs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/ernie_image/ernie_image.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace ernie_image_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 128 in one head of 128, 2 blocks, feed-forward 256, 16 latent channels
// in 2 x 2 patches, 4 out, a 64-wide context.
inline ErnieImage::ErnieImageConfig small_config() {
    ErnieImage::ErnieImageConfig c;
    c.hidden_size     = 128;
    c.num_heads       = 1;
    c.num_layers      = 2;
    c.ffn_hidden_size = 256;
    c.in_channels     = 16;
    c.out_channels    = 4;
    c.patch_size      = 2;
    c.text_in_dim     = 64;
    return c;
}

// The parameters of a network of `c` under `prefix`, with their shapes.
inline std::map<std::string, std::vector<int64_t>> parameter_shapes(const ErnieImage::ErnieImageConfig& c,
                                                                    const std::string& prefix = kPrefix) {
    return vx_test::block_shapes(ErnieImage::ErnieImageModel(c), prefix);
}

// F32 entries of every parameter of a network of `c` under kPrefix.
inline TensorStorageMap catalogue(const ErnieImage::ErnieImageConfig& c) {
    return vx_test::block_catalogue(ErnieImage::ErnieImageModel(c), kPrefix);
}

// A runner on the helper back-end detected from catalogue(c), its weights
// holding vx_test::fan_in_values of their names.
struct SeededErnieImage : vx_test::FanInRunner<ErnieImage::ErnieImageRunner> {
    explicit SeededErnieImage(const ErnieImage::ErnieImageConfig& c) : FanInRunner(catalogue(c), kPrefix) {}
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
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ernie_image/refs.bin");
    return vx_test::reference_array(arrays, name);
}

} // namespace ernie_image_test
