// The positional-table cache of a runner. Positional tables depend only on
// sizes and settings, never on the values being denoised, so a runner keeps
// the host tables it generated, keyed by a table name and an exact byte
// encoding of everything the generator read; a sampling run then generates
// each table once and afterwards only hands the cached data to the graph.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/tensor/tensor.h"

struct ggml_tensor;

namespace vx {

// A table name and the generator's inputs as tagged items, little-endian,
// without separators or padding:
//   integer (bool as 0/1)  'i' + the value widened to 8 bytes
//   float                  'f' + the value widened to an 8-byte IEEE double
//   list                   'v', its length as an integer item, then its elements
// Keys are equal when name and bytes are; nothing is hashed, so a key must
// carry every input that changes the table.
class PECacheKey {
public:
    std::string name;
    std::string values;

    explicit PECacheKey(std::string name) : name(std::move(name)) {}

    // One integer or float item.
    template <typename T>
    PECacheKey& add(T value) {
        static_assert(std::is_arithmetic_v<T>, "a key item is an integer or a float");
        if constexpr (std::is_floating_point_v<T>) {
            add_float(static_cast<double>(value));
        } else if constexpr (std::is_signed_v<T>) {
            add_int(static_cast<int64_t>(value));
        } else {
            add_int(static_cast<int64_t>(static_cast<uint64_t>(value)));
        }
        return *this;
    }

    // List marker, count, then the members in ascending order.
    template <typename T>
    PECacheKey& add(const std::set<T>& members) {
        return add_list(members);
    }

    // List marker, count, then the elements in order.
    template <typename T>
    PECacheKey& add(const std::vector<T>& elements) {
        return add_list(elements);
    }

    // List marker, rank, each extent, then every element in storage order
    // (no element count: the extents fix it).
    template <typename T>
    PECacheKey& add(const Tensor<T>& tensor) {
        values.push_back('v');
        add_int(tensor.dim());
        for (int64_t extent : tensor.shape()) {
            add_int(extent);
        }
        for (const T& element : tensor.values()) {
            add(element);
        }
        return *this;
    }

    // Integer 1 and the four extents ne[0..3] for a tensor; integer 0 alone
    // for a missing one.
    PECacheKey& add_shape(const ggml_tensor* tensor);
    // The count, then add_shape of each tensor in order.
    PECacheKey& add_shapes(const std::vector<ggml_tensor*>& tensors);

    bool operator==(const PECacheKey& other) const { return name == other.name && values == other.values; }
    bool operator!=(const PECacheKey& other) const { return !(*this == other); }

private:
    template <typename List>
    PECacheKey& add_list(const List& items) {
        add_list_header(items.size());
        for (const auto& item : items) {
            add(item);
        }
        return *this;
    }

    void add_int(int64_t value);
    void add_float(double value);
    void add_list_header(size_t count);
};

// Per name, a list of tables, most recently used first, holding at most
// `capacity` entries (fewer than 1 counts as 1); names never evict each other.
// Not thread-safe: a cache belongs to one runner, which builds one graph at a
// time.
class PECache {
public:
    struct Entry {
        std::string name;
        std::string values;
        Tensor<float> value;
    };

    std::map<std::string, std::list<Entry>> entries;
    uint64_t capacity = 1;

    PECache() = default;
    explicit PECache(uint64_t capacity) : capacity(capacity) {}

    // The cached table of the key, generated on a miss. The reference stays
    // valid until the entry is evicted, so a graph build looks up at most one
    // key per name. A generator that throws (an empty one throws
    // std::bad_function_call) leaves no entry behind.
    Tensor<float>& get_or_create(const PECacheKey& key, const std::function<Tensor<float>()>& generate);
};

} // namespace vx
