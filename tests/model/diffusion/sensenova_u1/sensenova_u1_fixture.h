// Metadata-only catalogues for the SenseNova U1.5 tests, written with the
// checkpoint's extents (outermost first).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/sensenova_u1/sensenova_u1_config.h"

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

// The network of tests/fixtures/sensenova_u1/generate.py: hidden 256, MLP 512,
// vocabulary 64, two layers, heads of 128 (2 query, 1 key/value), vision width
// 64, patch 16, merge 2.
inline SenseNovaU1::SenseNovaU1Config sensenova_tiny_config() {
    SenseNovaU1::SenseNovaU1Config c;
    c.hidden_size       = 256;
    c.intermediate_size = 512;
    c.num_layers        = 2;
    c.num_heads         = 2;
    c.num_kv_heads      = 1;
    c.head_dim          = 128;
    c.vocab_size        = 64;
    c.vision_dim        = 64;
    c.patch_size        = 16;
    c.merge_size        = 2;
    return c;
}

} // namespace vx_test
