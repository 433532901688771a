// Arrays of tests/fixtures/common_block/refs.bin (written by its
// generate.py) and a tree's parameters filled from them.
#pragma once

#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"

namespace vx_test {

inline const std::vector<float>& common_ref(const std::string& name) {
    static const auto arrays = read_reference_arrays(VX_TEST_FIXTURES_DIR "/common_block/refs.bin");
    return reference_array(arrays, name);
}

// Every parameter "<prefix>.<local>" from the array "<tag>.<local>".
inline void fill_from_refs(BlockParams& p, const std::string& prefix, const std::string& tag) {
    for (const auto& [name, t] : p.tensors) {
        p.set(name, common_ref(tag + name.substr(prefix.size())));
    }
}

} // namespace vx_test
