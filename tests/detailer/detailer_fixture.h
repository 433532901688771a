// The detailer tests' images: byte buffers from the name-seeded generator
// (the inputs of tests/fixtures/detailer/generate.py) viewed as vx::Image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "core/records/result_records.h"
#include "support/fixture_values.h"

namespace detailer_test {

// An image over its own buffer, pixels interleaved row by row.
struct OwnedImage {
    std::vector<uint8_t> bytes;
    vx::Image            image;

    OwnedImage(uint32_t width, uint32_t height, uint32_t channels, std::vector<uint8_t> values)
        : bytes(std::move(values)) {
        image = {width, height, channels, bytes.data()};
    }
    OwnedImage(const OwnedImage&)            = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;
};

inline std::vector<uint8_t> seeded_bytes(const std::string& name, size_t count) {
    std::vector<uint8_t> out;
    for (float v : vx_test::fixture_values(name, static_cast<int64_t>(count), 0.0, 255.0, 1.0)) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

inline const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/detailer/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The reference's bytes.
inline std::vector<uint8_t> reference_bytes(const std::string& name) {
    std::vector<uint8_t> out;
    for (float v : reference(name)) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

} // namespace detailer_test
