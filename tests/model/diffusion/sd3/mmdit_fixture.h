// Parameters and references of the MMDiT tests: weights and inputs come from
// the name-seeded generator with the rules of tests/fixtures/mmdit/generate.py,
// which holds the torch re-implementation whose outputs refs.bin stores.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/sd3/mmdit.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace vx_test {

inline const std::vector<float>& mmdit_ref(const std::string& name) {
    static const auto arrays = read_reference_arrays(VX_TEST_FIXTURES_DIR "/mmdit/refs.bin");
    return reference_array(arrays, name);
}

// The generator's values of a parameter of this full name and shape (ggml order).
inline std::vector<float> mmdit_param_values(const std::string& name, const ggml_tensor* t) {
    const int64_t count = ggml_nelements(t);
    if (name.find("pos_embed") != std::string::npos) {
        return fixture_values(name, count, -0.5, 0.5);
    }
    const int n_dims = ggml_n_dims(t);
    if (n_dims >= 2) {
        const double a = 1.0 / std::sqrt(static_cast<double>(count / t->ne[n_dims - 1]));
        return fixture_values(name, count, -a, a, 1.0 / 1024);
    }
    return fixture_values(name, count, -1.0, 1.0);
}

inline vx::Tensor<float> mmdit_input(const std::string& name, vx::TensorShape shape, double lo = -1.0,
                                     double hi = 1.0, double step = 0.0) {
    const int64_t n = vx::tensor_numel(shape);
    return vx::Tensor<float>(std::move(shape), fixture_values(name, n, lo, hi, step));
}

// An MMDiT runner on the CPU whose weights sit in one buffer, registered as
// resident, and hold the generator's values.
struct SeededMMDiT : FanInRunner<MMDiTRunner, mmdit_param_values> {
    static constexpr const char* kPrefix = "model.diffusion_model";

    explicit SeededMMDiT(const TensorStorageMap& catalogue) : FanInRunner(catalogue, kPrefix) {}
};

// The tensors that tell detection the shape of the fixture's tiny models:
// width 96 (24 heads of 4), patch 2, 4 latent channels, text 32 wide, pooled
// vector 24 wide (none without `adm`), a positional grid of 8 x 8, and
// `extra` names (joint-block tensors) stored as F32 vectors of 4.
inline TensorStorageMap tiny_mmdit_catalogue(bool adm, const std::vector<std::string>& extra = {}) {
    TensorStorageMap map;
    auto add = [&](const std::string& local, ggml_type type, const std::vector<int64_t>& ne) {
        const std::string name = std::string(SeededMMDiT::kPrefix) + "." + local;
        map[name]              = storage(name, type, ne);
    };
    add("x_embedder.proj.weight", GGML_TYPE_F16, {2, 2, 4, 96});
    add("t_embedder.mlp.0.weight", GGML_TYPE_F32, {256, 96});
    if (adm) {
        add("y_embedder.mlp.0.weight", GGML_TYPE_F32, {24, 96});
    }
    add("context_embedder.weight", GGML_TYPE_F32, {32, 96});
    add("final_layer.linear.weight", GGML_TYPE_F32, {96, 16});
    add("pos_embed", GGML_TYPE_F32, {96, 64, 1});
    for (const std::string& local : extra) {
        if (local.find("qkv.weight") != std::string::npos) {
            add(local, GGML_TYPE_F32, {96, 288});
        } else {
            add(local, GGML_TYPE_F32, {4});
        }
    }
    return map;
}

} // namespace vx_test
