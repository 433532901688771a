// Digests as lower-case hexadecimal text, the form published test vectors use.
#pragma once

#include <string>

namespace vx_test {

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace vx_test
