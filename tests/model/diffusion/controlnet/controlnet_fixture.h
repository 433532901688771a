// ControlNet and IP-Adapter runners filled with the values of
// tests/fixtures/controlnet/generate.py: weights and inputs come from the
// shared counter-based generator seeded by the tensor's full name.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/common/ggml_block/block_fixture.h"
#include "support/fixture_values.h"

namespace vx_test {

// F16 kernels on a 1/64 grid in [-1/4, 1/4], 2-D weights in ±1/sqrt(inputs), the rest in [-1, 1].
inline void fill_controlnet_params(const std::map<std::string, ggml_tensor*>& tensors) {
    for (const auto& [name, t] : tensors) {
        if (ggml_n_dims(t) == 4) {
            set_values(t, fixture_values(name, ggml_nelements(t), -0.25, 0.25, 1.0 / 64));
        } else if (ggml_n_dims(t) == 2) {
            const double a = 1.0 / std::sqrt(static_cast<double>(t->ne[0]));
            set_values(t, fixture_values(name, ggml_nelements(t), -a, a));
        } else {
            set_values(t, fixture_values(name, ggml_nelements(t), -1.0, 1.0));
        }
    }
}

inline vx::Tensor<float> fixture_tensor(const std::string& name, vx::TensorShape shape, double lo, double hi) {
    int64_t n = 1;
    for (int64_t e : shape) {
        n *= e;
    }
    return vx::Tensor<float>(std::move(shape), fixture_values(name, n, lo, hi));
}

inline const std::vector<float>& controlnet_ref(const std::string& name) {
    static const auto arrays = read_reference_arrays(VX_TEST_FIXTURES_DIR "/controlnet/refs.bin");
    return reference_array(arrays, name);
}

} // namespace vx_test
