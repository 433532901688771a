/*
 * Turns the block index inside a tensor name into a count covering that block; the marker is
 * matched as plain text, even inside a longer word.
 */
#include "model/common/block_count.h"

#include <algorithm>
#include <cstdlib>

int64_t block_count_after(const std::string& name, const std::string& marker) {
    const size_t at = name.find(marker);
    if (at == std::string::npos) {
        return 0;
    }
    const char*     digits = name.c_str() + at + marker.size();
    char*           stop   = nullptr;
    const long long index  = std::strtoll(digits, &stop, 10);
    if (stop == digits || index < 0) {
        return 0;
    }
    // Capping before adding one keeps even the largest parsed index from overflowing.
    return static_cast<int64_t>(std::min<long long>(index, INT32_MAX - 1)) + 1;
}
