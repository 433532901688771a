// Metadata-only catalogues for the SenseNova U1.5 tests, written with the
// checkpoint's extents (outermost first).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"

namespace vx_test {

struct SenseNovaEntry {
    std::string name;
    std::vector<int64_t> extents; // outermost first
    ggml_type type = GGML_TYPE_F16;
};

inline TensorStorageMap sensenova_catalogue(const std::vector<SenseNovaEntry>& entries) {
    TensorStorageMap map;
    for (const SenseNovaEntry& e : entries) {
        std::vector<int64_t> ne(e.extents.rbegin(), e.extents.rend());
        map[e.name] = storage(e.name, e.type, ne);
    }
    return map;
}

} // namespace vx_test
