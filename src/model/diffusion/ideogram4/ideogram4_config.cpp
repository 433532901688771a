// Detection of the Ideogram 4 layer count from the tensor catalogue.

#include "model/diffusion/ideogram4/ideogram4_config.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/log.h"

namespace Ideogram4 {

// Derives the layer count from tensor names and leaves every other field of the given
// configuration alone. It scans the whole catalogue for names that start with the layer marker,
// reads the number up to the next dot and keeps the highest index plus one. Range checks are left
// to the caller.
Ideogram4Config Ideogram4Config::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                     const std::string& prefix, Ideogram4Config base) {
    Ideogram4Config c      = std::move(base);
    // Names must start with the marker, so layers stored under "<prefix>.uncond." are not counted.
    const std::string marker = prefix.empty() ? "layers." : prefix + ".layers.";
    int64_t count          = 0;
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.compare(0, marker.size(), marker) != 0) {
            continue;
        }
        const std::string rest = name.substr(marker.size());
        const size_t dot       = rest.find('.');
        if (dot == std::string::npos) {
            continue;
        }
        // "12.attention.qkv.weight" yields index 12 and so a count of at least 13. Capping the
        // index at INT32_MAX keeps the increment within range for absurdly large numbers.
        const long long index = std::atoll(rest.substr(0, dot).c_str());
        if (index >= 0) {
            count = std::max<int64_t>(count, static_cast<int64_t>(std::min<long long>(index, INT32_MAX)) + 1);
        }
    }
    // With no layer found, the count in base stands.
    if (count > 0) {
        c.num_layers = count;
        LOG_VERBOSE("ideogram4: num_layers = %lld, emb_dim = %lld, num_heads = %lld, intermediate_size = %lld",
                    (long long)count, (long long)c.emb_dim, (long long)c.num_heads, (long long)c.intermediate_size);
    }
    return c;
}

Ideogram4Config Ideogram4Config::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                     const std::string& prefix) {
    return detect_from_weights(tensor_storage_map, prefix, Ideogram4Config{});
}

} // namespace Ideogram4
