// The Krea2 block tests' references (tests/fixtures/krea2_blocks/refs.bin,
// written by its generate.py) and the generator's values for parameters and
// inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "support/fixture_values.h"

namespace krea2_test {

inline const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/krea2_blocks/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Every parameter from the generator under its own name. Linear weights
// ("...weight") are matrices even when their output is one wide.
inline void seed(vx_test::BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        const bool weight = name.size() >= 7 && name.compare(name.size() - 7, 7, ".weight") == 0;
        p.set(name, vx_test::fan_in_values(name, t->ne, weight ? 2 : ggml_n_dims(t)));
    }
}

inline std::vector<float> input(const std::string& name, int64_t count) {
    return vx_test::fixture_values(name, count, -1.0, 1.0);
}

} // namespace krea2_test
