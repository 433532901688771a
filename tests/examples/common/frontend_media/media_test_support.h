// Shared pieces of the media tests: fixture paths, pixel patterns and the
// PIL-based reader that checks what our writers produce.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "examples/common/frontend_params/frontend_test_util.h"
#include "support/hex_digest.h"

namespace media_test {

constexpr const char* kPython = "/usr/bin/python3";

inline std::string fixture(const std::string& name) {
    return std::string(VX_TEST_FIXTURES_DIR) + "/frontend_media/" + name;
}

inline bool have_python() {
    return std::filesystem::exists(kPython);
}

// Output lines of a fixture script run on the arguments; each line a JSON
// value. Empty when the script fails.
inline std::vector<nlohmann::json> run_script(const std::string& script, const std::vector<std::string>& args) {
    std::string command = std::string(kPython) + " '" + fixture(script) + "'";
    for (const std::string& arg : args) {
        command += " '" + arg + "'";
    }
    std::vector<nlohmann::json> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return lines;
    }
    std::string text;
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, got);
    }
    if (pclose(pipe) != 0) {
        return {};
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        }
        start = end + 1;
    }
    return lines;
}

// Number of logged lines that contain `part`.
inline size_t count(const fe_test::FrontendLogCapture& log, const std::string& part) {
    size_t n = 0;
    for (const fe_test::LoggedLine& line : log.lines()) {
        n += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

using vx_test::hex;

// Deterministic bytes that exercise every PNG row filter: smooth gradients
// with a few sharp edges and some noise.
inline std::vector<uint8_t> pattern(int width, int height, int channels, uint32_t seed = 1) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * size_t(channels));
    uint32_t state = seed;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                int v = (x * (c + 1) + y * 3) & 0xFF;
                if ((x / 7 + y / 5) % 3 == 0) {
                    v = (v + int(state >> 28)) & 0xFF;
                }
                if (y % 11 == 0) {
                    v = 255 - v;
                }
                pixels[(size_t(y) * size_t(width) + size_t(x)) * size_t(channels) + size_t(c)] = uint8_t(v);
            }
        }
    }
    return pixels;
}

} // namespace media_test
