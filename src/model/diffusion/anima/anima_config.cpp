// Detection of the Anima transformer's block count.

#include "model/diffusion/anima/anima_config.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "core/log.h"

namespace Anima {

AnimaConfig AnimaConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    AnimaConfig c;
    const std::string needle = prefix.empty() ? std::string("blocks.") : prefix + ".blocks.";
    long long best           = 0;
    for (const auto& entry : tensor_storage_map) {
        const std::string& name = entry.first;
        // The search accepts the needle anywhere in the name, so text may precede the prefix.
        const size_t at         = name.find(needle);
        if (at == std::string::npos) {
            continue;
        }
        const size_t begin = at + needle.size();
        // The index must be followed by a dot: "blocks.12.mlp" gives 12, while a name ending in
        // "blocks.12" is skipped.
        const size_t end   = name.find('.', begin);
        if (end == std::string::npos) {
            continue;
        }
        const long long index = std::atoll(name.substr(begin, end - begin).c_str());
        // The highest index counts, not the number of names, so indices 0 and 27 alone give 28.
        // LLONG_MAX is kept as it is because adding one would overflow.
        best                  = std::max(best, index == LLONG_MAX ? index : index + 1);
    }
    // With no match num_layers keeps its default.
    if (best > 0) {
        c.num_layers = best;
        LOG_VERBOSE("anima: num_layers = %lld, hidden_size = %lld, num_heads = %lld, head_dim = %lld", best,
                    (long long)c.hidden_size, (long long)c.num_heads, (long long)c.head_dim);
    }
    return c;
}

} // namespace Anima
