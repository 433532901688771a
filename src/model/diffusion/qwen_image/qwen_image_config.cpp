// Detection of the Qwen-Image block count and zero-timestep switch.

#include "model/diffusion/qwen_image/qwen_image_config.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "core/log.h"

namespace QwenImage {

namespace {

// One more than the number that forms the component after "transformer_blocks."
// ("transformer_blocks.7.attn.to_q.weight" -> 8); 0 without one.
int64_t block_count(const std::string& name) {
    static const std::string marker = "transformer_blocks.";
    const size_t at                 = name.find(marker);
    if (at == std::string::npos) {
        return 0;
    }
    const size_t      begin = at + marker.size();
    // When no dot follows the number, find returns npos and the minimum falls back to the end of
    // the name, so "transformer_blocks.7" also gives "7".
    const size_t      end   = std::min(name.find('.', begin), name.size());
    const std::string part  = name.substr(begin, end - begin);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    // Nine digits reach at most 999999999, which still fits an int32_t after the + 1; longer runs
    // saturate here, before strtoll could meet a number out of its range.
    if (part.size() > 9) {
        return INT32_MAX; // beyond any buildable count
    }
    return std::strtoll(part.c_str(), nullptr, 10) + 1;
}

} // namespace

QwenImageConfig QwenImageConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                     const std::string& prefix, QwenImageConfig base) {
    QwenImageConfig c = std::move(base);
    // Both detected fields are cleared first, so nothing base holds in them survives: without a
    // matching name the result has zero layers and no second modulation.
    c.num_layers      = 0;
    c.zero_cond_t     = false;
    int64_t layers    = 0;
    for (const auto& [name, storage] : tensor_storage_map) {
        // A plain comparison of the leading characters; an empty prefix accepts every name.
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (name.find("__index_timestep_zero__") != std::string::npos) {
            c.zero_cond_t = true;
        }
        // The largest index decides, not the number of names: blocks 0 and 5 alone give 6 layers.
        layers = std::max(layers, block_count(name));
    }
    c.num_layers = static_cast<int32_t>(std::min<int64_t>(layers, INT32_MAX));
    LOG_VERBOSE("qwen_image: num_layers = %d, zero_cond_t = %s", c.num_layers, c.zero_cond_t ? "true" : "false");
    return c;
}

QwenImageConfig QwenImageConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                     const std::string& prefix) {
    return detect_from_weights(tensor_storage_map, prefix, QwenImageConfig{});
}

} // namespace QwenImage
