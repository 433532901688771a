// Small Wan networks for the tests: the configuration of the torch reference
// (tests/fixtures/wan/generate.py), catalogues from which the runner builds
// it, a runner whose weights hold the fan-in values of their names, inputs
// and the reference arrays.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/wan/wan.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace wan_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 128 in one head of 128 (the rotary table's width), feed-forward 256,
// 2 blocks, 4 latent channels in and out, text width 32; `type` "t2v", "i2v"
// or "s2v".
inline WAN::WanConfig small_config(const std::string& type = "t2v") {
    WAN::WanConfig c;
    c.model_type = type;
    c.dim        = 128;
    c.ffn_dim    = 256;
    c.num_heads  = 1;
    c.num_layers = 2;
    c.in_dim     = 4;
    c.out_dim    = 4;
    c.text_dim   = 32;
    return c;
}

// F32 entries of every parameter of a network of `c` under kPrefix, and
// `extra` names under it.
inline TensorStorageMap catalogue(const WAN::WanConfig& c, const std::vector<std::string>& extra = {}) {
    TensorStorageMap out = vx_test::block_catalogue(WAN::Wan(c), kPrefix);
    for (const std::string& local : extra) {
        const std::string name = kPrefix + "." + local;
        out[name]              = vx_test::storage(name, GGML_TYPE_F32, {8});
    }
    return out;
}

// Fills every parameter with vx_test::fan_in_values of its name.
inline void seed(vx_test::BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

// A runner built through the network override from the catalogue of
// small_config(type) (plus `extra` names: the marker names of the model
// kind), its weights seeded with the fan-in values of their names.
struct SeededWan : vx_test::FanInRunner<WAN::WanRunner> {
    explicit SeededWan(const std::string& type = "t2v", const std::vector<std::string>& extra = {},
                       VXVersion version = VERSION_WAN2)
        : FanInRunner(vx_test::made_by, [&](const auto& manager) {
              vx_test::ScopedNetworkOverride small("wan", {WAN::WanNetworkOverride{small_config(type), 30}, ""});
              return std::make_unique<WAN::WanRunner>(vx_test::helper_backend(), catalogue(small_config(type), extra),
                                                      kPrefix, version, manager);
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

inline const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/wan/refs.bin");
    return vx_test::reference_array(arrays, name);
}

} // namespace wan_test
