// Detection of the Qwen-Image 2.1 sizes.

#include "model/diffusion/qwen_image/qwen_image_2_1_config.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "core/log.h"

namespace QwenImage {

namespace {

// Reads the network's sizes from the shapes and names of stored weights, without touching their
// data. A lookup that finds nothing yields null and leaves the default in place, so a partial file
// gives a mixed record that the caller has to validate. The block count comes from scanning all
// names.
const TensorStorage* find(const TensorStorageMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

int64_t input_width(const TensorStorage& ts) {
    // A packed weight with a stored width of 32 has 64 inputs.
    return ts.w4_convrot_kind != 0 ? ts.ne[0] * 2 : ts.ne[0];
}

} // namespace

QwenImage21Config QwenImage21Config::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                         const std::string& prefix) {
    QwenImage21Config c;
    const std::string p = prefix.empty() ? "" : prefix + ".";
    if (const TensorStorage* ts = find(tensor_storage_map, p + "img_in.weight")) {
        c.in_channels = input_width(*ts);
        c.hidden_size = ts->ne[1];
    }
    if (const TensorStorage* ts = find(tensor_storage_map, p + "proj_out.weight")) {
        c.out_channels = ts->ne[1];
    }
    if (const TensorStorage* ts = find(tensor_storage_map, p + "txt_in.in_layer.weight")) {
        c.context_dim = input_width(*ts);
    }
    if (const TensorStorage* ts = find(tensor_storage_map, p + "transformer_blocks.0.attn.norm_q.weight")) {
        // This norm acts on a single head, so its length is the head width.
        c.head_dim = ts->ne[0];
    }
    if (const TensorStorage* ts = find(tensor_storage_map, p + "transformer_blocks.0.img_mlp.gate_up.weight")) {
        // The fused projection outputs gate and up halves together: 24576 rows mean a width of
        // 12288.
        c.mlp_hidden_size = ts->ne[1] / 2;
        c.gated_mlp       = true;
    } else if (const TensorStorage* ts = find(tensor_storage_map, p + "transformer_blocks.0.img_mlp.proj.weight")) {
        c.mlp_hidden_size = ts->ne[1];
    }
    const std::string marker = p + "transformer_blocks.";
    int64_t layers           = 0;
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.compare(0, marker.size(), marker) != 0) {
            continue;
        }
        const size_t end       = std::min(name.find('.', marker.size()), name.size());
        const std::string part = name.substr(marker.size(), end - marker.size());
        // Nine digits at most keep the number and its successor within 32 bits.
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // Blocks count from 0, so "transformer_blocks.31." gives 32. Taking the maximum makes name
        // order irrelevant.
        layers = std::max<int64_t>(layers, std::strtoll(part.c_str(), nullptr, 10) + 1);
    }
    if (layers > 0) {
        c.layers = static_cast<int32_t>(std::min<int64_t>(layers, INT32_MAX));
        LOG_VERBOSE("qwen_image_2_1: layers = %d, hidden_size = %lld, context_dim = %lld", c.layers,
                    (long long)c.hidden_size, (long long)c.context_dim);
    }
    return c;
}

} // namespace QwenImage
