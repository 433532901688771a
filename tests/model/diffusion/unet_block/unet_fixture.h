// Blocks of the UNet tests filled with the values of
// tests/fixtures/unet_block/generate.py: weights and inputs come from one
// counter-based generator seeded by the tensor's full name, so the fixture
// file holds only torch's outputs.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "support/fixture_values.h"

namespace vx_test {

// Every registered parameter by the generator's rules: F16 convolution
// kernels on a 1/64 grid in [-1/4, 1/4], linear weights in ±1/sqrt(inputs),
// vectors in [-1, 1].
inline void fill_fixture_params(BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        if (t->type == GGML_TYPE_F16) {
            p.set(name, fixture_values(name, ggml_nelements(t), -0.25, 0.25, 1.0 / 64));
        } else if (ggml_n_dims(t) == 2) {
            const double a = 1.0 / std::sqrt(static_cast<double>(t->ne[0]));
            p.set(name, fixture_values(name, ggml_nelements(t), -a, a));
        } else {
            p.set(name, fixture_values(name, ggml_nelements(t), -1.0, 1.0));
        }
    }
}

// "type ne0 ne1 ..." of a registered parameter.
inline std::string param_desc(const ggml_tensor* t) {
    std::string s = ggml_type_name(t->type);
    for (int i = 0; i < ggml_n_dims(t); ++i) {
        s += " " + std::to_string(t->ne[i]);
    }
    return s;
}

// One array of tests/fixtures/unet_block/refs.bin.
inline const std::vector<float>& unet_ref(const std::string& name) {
    static const auto arrays = read_reference_arrays(VX_TEST_FIXTURES_DIR "/unet_block/refs.bin");
    return reference_array(arrays, name);
}

} // namespace vx_test
