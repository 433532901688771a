// The Mage autoencoder's networks at the small width of
// tests/fixtures/mage_vae/generate.py, with parameters holding the fan-in
// values of their names, and graphs to compute them on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/mage_flow/mage_flow_vae_config.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace mage_vae_test {

using Shape = std::vector<int64_t>;

inline const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/mage_vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The widths of the generating script.
inline MageFlowVAE::MageFlowVAEConfig small_config() {
    MageFlowVAE::MageFlowVAEConfig c;
    c.latent_channels       = 8;
    c.hidden_channels       = 32;
    c.encoder_head_channels = 64;
    c.encoder_head_blocks   = 2;
    c.depth                 = 2;
    c.noise_channels        = 8;
    c.window                = 32;
    return c;
}

inline Shape shape_of(const ggml_tensor* t) {
    return Shape(t->ne, t->ne + 4);
}

inline int64_t count_of(const Shape& ne) {
    return ne[0] * ne[1] * ne[2] * ne[3];
}

// Inputs in [-1, 1].
inline std::vector<float> input_values(const std::string& name, const Shape& ne) {
    return vx_test::fixture_values(name, count_of(ne), -1.0, 1.0);
}

// A block tree under `prefix` with every parameter set by the fixture's fan-in rule.
inline void init_fan_in(vx_test::BlockParams& params, GGMLBlock& root, const std::string& prefix) {
    params.init(root, prefix);
    for (const auto& [name, t] : params.tensors) {
        params.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

// A graph on the tests' compute thread count, built for the CPU back-end
// with the program's kernels (as the runner builds it).
struct Graph : vx_test::HelperGraph {
    explicit Graph(size_t nodes = 16384) : vx_test::HelperGraph(vx_test::helper_backend(), nodes) {
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
    }
    ggml_tensor* f32(const std::vector<float>& values, const Shape& ne) {
        return vx_test::HelperGraph::f32(values, ne[0], ne[1], ne[2], ne[3]);
    }
};

} // namespace mage_vae_test
