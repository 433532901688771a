// Small Boogu Image networks for the network and runner tests: the width-240
// configuration of tests/fixtures/boogu/generate.py, catalogues a runner
// detects it from, a runner whose weights hold the fan-in values of their
// names, and its inputs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/boogu_image/boogu_image.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace boogu_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 240 in 2 heads of 120 over one key/value head, one layer of every
// kind, 16 latent channels in and out, a 32-wide caption.
inline BooguImage::BooguImageConfig small_config() {
    BooguImage::BooguImageConfig c;
    c.in_channels              = 16;
    c.out_channels             = 16;
    c.hidden_size              = 240;
    c.num_layers               = 1;
    c.num_double_stream_layers = 1;
    c.num_refiner_layers       = 1;
    c.num_heads                = 2;
    c.num_kv_heads             = 1;
    c.head_dim                 = 120;
    c.cap_feat_dim             = 32;
    c.adaln_embed_dim          = 240;
    return c;
}

// The parameters of a network of `c` under `prefix`, with their shapes.
inline std::map<std::string, std::vector<int64_t>> parameter_shapes(const BooguImage::BooguImageConfig& c,
                                                                    const std::string& prefix = kPrefix) {
    return vx_test::block_shapes(BooguImage::BooguImageModel(c), prefix);
}

// F32 entries of every parameter of a network of `c` under kPrefix.
inline TensorStorageMap catalogue(const BooguImage::BooguImageConfig& c) {
    return vx_test::block_catalogue(BooguImage::BooguImageModel(c), kPrefix);
}

// A runner on the helper back-end detected from catalogue(c), its weights
// holding vx_test::fan_in_values of their names.
struct SeededBoogu : vx_test::FanInRunner<BooguImage::BooguImageRunner> {
    explicit SeededBoogu(const BooguImage::BooguImageConfig& c) : FanInRunner(catalogue(c), kPrefix, VERSION_BOOGU_IMAGE) {}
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
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/boogu/refs.bin");
    return vx_test::reference_array(arrays, name);
}

} // namespace boogu_test
