// Reading the generated reference cases of the host operation tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"

namespace vx_test {

// The lines of tests/fixtures/host_ops/<name>; fails the test when missing.
inline std::vector<std::string> fixture_lines(const std::string& name) {
    std::ifstream file(std::string(VX_TEST_FIXTURES_DIR) + "/host_ops/" + name);
    EXPECT_TRUE(file.good()) << name;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    return lines;
}

// "|"-separated fields of a header line, trimmed.
inline std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '|')) {
        const size_t b = field.find_first_not_of(' ');
        const size_t e = field.find_last_not_of(' ');
        fields.push_back(b == std::string::npos ? "" : field.substr(b, e - b + 1));
    }
    return fields;
}

inline std::vector<int64_t> parse_ints(const std::string& text) {
    std::vector<int64_t> values;
    std::stringstream in(text);
    int64_t v;
    while (in >> v) {
        values.push_back(v);
    }
    return values;
}

// Space-separated floats ("nan", "inf" accepted); "-" alone is no values.
inline std::vector<float> parse_floats(const std::string& text) {
    std::vector<float> values;
    if (text == "-") {
        return values;
    }
    std::stringstream in(text);
    std::string word;
    while (in >> word) {
        values.push_back(std::strtof(word.c_str(), nullptr));
    }
    return values;
}

inline vx::Tensor<float> fixture_tensor(const std::string& shape, const std::string& values) {
    return vx::Tensor<float>(parse_ints(shape), parse_floats(values));
}

} // namespace vx_test
