#pragma once

// Block counts read from tensor names of a weight catalogue.

#include <cstdint>
#include <string>

// One more than the integer that follows the first `marker` in `name`
// ("layers.7.attention" with "layers." -> 8); 0 when the marker is absent or
// no digits follow. The result never exceeds INT32_MAX.
int64_t block_count_after(const std::string& name, const std::string& marker);
