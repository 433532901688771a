// The Flux.3 network and runner tests' shared pieces: the small sizes of
// tests/fixtures/flux3/generate.py, its references, catalogues the runner
// detects those sizes from, and a runner whose weights hold the generator's
// values of their names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/flux3/flux3.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace flux3_test {

inline const std::string kPrefix = "model.diffusion_model";

inline const std::vector<float>& model_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/flux3/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Hidden 256 in 2 heads of 128, MLP 384, 2 blocks per stream and 2 single
// blocks, 8 latent channels, a 48-wide text.
inline Flux3::Flux3Config small_config(bool flow_map = false) {
    Flux3::Flux3Config c;
    c.hidden_size    = 256;
    c.num_heads      = 2;
    c.context_dim    = 48;
    c.in_channels    = 8;
    c.mlp_hidden_dim = 384;
    c.depth          = 2;
    c.single_depth   = 2;
    c.flow_map       = flow_map;
    return c;
}

// F32 entries of every parameter of a network of `c` under kPrefix.
inline TensorStorageMap catalogue(const Flux3::Flux3Config& c) {
    return vx_test::block_catalogue(Flux3::Model(c), kPrefix);
}

// A runner on the helper back-end detected from catalogue(c), its weights
// resident in one buffer and holding the generator's values.
struct SeededFlux3 : vx_test::FanInRunner<Flux3::Flux3Runner> {
    explicit SeededFlux3(const Flux3::Flux3Config& c) : FanInRunner(catalogue(c), kPrefix) {}
};

inline vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

} // namespace flux3_test
