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
#include "model/diffusion/ideogram4.h"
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
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    Ideogram4::Ideogram4Transformer network(c);
    network.init(scratch, TensorStorageMap{}, prefix);
    std::map<std::string, ggml_tensor*> all;
    network.get_param_tensors(all, prefix);
    TensorStorageMap out;
    for (const auto& [name, t] : all) {
        out[name] = TensorStorage(name, GGML_TYPE_F32, t->ne, ggml_n_dims(t), 0);
    }
    ggml_free(scratch);
    return out;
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
struct SeededRunner {
    SmallWidths widths;
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<Ideogram4::Ideogram4Runner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    explicit SeededRunner(bool uncond) {
        manager->segmented = false;
        runner = std::make_unique<Ideogram4::Ideogram4Runner>(vx_test::helper_backend(),
                                                              catalogue(small_config(), uncond), kPrefix, manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors, kPrefix);
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, vx_test::helper_backend());
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    ~SeededRunner() {
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    SeededRunner(const SeededRunner&)            = delete;
    SeededRunner& operator=(const SeededRunner&) = delete;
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
