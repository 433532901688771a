/*
 * Turns numbers found in tensor names and extents into bounded counts. The name readers share one
 * digit parser, whose -1 for "no number" becomes a count of 0 once 1 is added, while the extent
 * reader accepts a size only if the whole shape is plausible.
 */
#include "core/records/catalogue_counts.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/log.h"

int64_t block_index_at(const std::string& name, size_t pos) {
    if (pos >= name.size() || name[pos] < '0' || name[pos] > '9') {
        return -1;
    }
    int64_t index = 0;
    for (size_t i = pos; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        index = index * 10 + (name[i] - '0');
        // Testing after every digit keeps index at 1023 or less before the next multiplication, so
        // even a very long number cannot overflow.
        if (index >= kMaxFileBlocks) {
            throw std::runtime_error(vx_format("tensor '%s' numbers a block or layer beyond the %lld a model may have",
                                               name.c_str(), (long long)kMaxFileBlocks));
        }
    }
    return index;
}

int64_t block_count_after(const std::string& name, const std::string& marker) {
    const size_t at = name.find(marker);
    return at == std::string::npos ? 0 : block_index_at(name, at + marker.size()) + 1;
}

int64_t count_blocks_under(const OrderedMap<std::string, TensorStorage>& catalogue, const std::string& head) {
    int64_t count = 0;
    for (const auto& [name, tensor] : catalogue) {
        (void)tensor;
        if (name.compare(0, head.size(), head) != 0) {
            continue;
        }
        const int64_t index = block_index_at(name, head.size());
        const size_t  after = name.find_first_not_of("0123456789", head.size());
        // With head "blocks.", "blocks.7.weight" gives 8, while "blocks.7" is ignored. Gaps do not
        // matter: indices 0 and 5 give 6.
        if (index >= 0 && after != std::string::npos && name[after] == '.') {
            count = std::max(count, index + 1);
        }
    }
    return count;
}

int64_t stored_extent(const TensorStorage& tensor, int axis) {
    if (axis < 0 || axis >= TensorStorage::MAX_DIMS) {
        return 0;
    }
    int64_t elements = 1;
    for (int64_t extent : tensor.ne) {
        // Dividing first detects an overflow before the multiplication could cause it.
        if (extent < 1 || elements > std::numeric_limits<int64_t>::max() / extent) {
            return 0;
        }
        elements *= extent;
    }
    return tensor.ne[axis];
}
