/*
 * Looks tables up by comparing a tagged byte string of the generator's inputs in full, newest use
 * first; a hit moves its entry to the front, a miss runs the generator and may drop the least
 * recently used table of that name.
 */
#include "core/execution/pe_cache.h"

#include <algorithm>

#include "ggml.h"

namespace vx {

namespace {

// Low byte first on every host: 258 becomes 02 01 and six zero bytes.
void append_le64(std::string& out, uint64_t bits) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xffu));
    }
}

} // namespace

void PECacheKey::add_int(int64_t value) {
    values.push_back('i');
    append_le64(values, static_cast<uint64_t>(value));
}

// Works on the bit pattern, so 0.0 and -0.0 make different keys.
void PECacheKey::add_float(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    values.push_back('f');
    append_le64(values, bits);
}

void PECacheKey::add_list_header(size_t count) {
    values.push_back('v');
    add_int(static_cast<int64_t>(count));
}

PECacheKey& PECacheKey::add_shape(const ggml_tensor* tensor) {
    if (tensor == nullptr) {
        add_int(0);
        return *this;
    }
    add_int(1);
    for (int d = 0; d < 4; ++d) {
        add_int(tensor->ne[d]);
    }
    return *this;
}

PECacheKey& PECacheKey::add_shapes(const std::vector<ggml_tensor*>& tensors) {
    add_int(static_cast<int64_t>(tensors.size()));
    for (const ggml_tensor* tensor : tensors) {
        add_shape(tensor);
    }
    return *this;
}

Tensor<float>& PECache::get_or_create(const PECacheKey& key, const std::function<Tensor<float>()>& generate) {
    std::list<Entry>& list = entries[key.name];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->values == key.values) {
            if (it != list.begin()) {
                list.splice(list.begin(), list, it); // keeps the entry (and references to it) in place
            }
            return list.front().value;
        }
    }

    // The generator runs before the list changes, so a throw keeps the stored tables.
    Entry entry{key.name, key.values, generate()};
    list.push_front(std::move(entry));
    // At least 1, or the loop would evict the entry whose reference is returned below.
    const uint64_t limit = std::max<uint64_t>(capacity, 1);
    while (list.size() > limit) {
        list.pop_back();
    }
    return list.front().value;
}

} // namespace vx
