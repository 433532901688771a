// What the image upscaler networks share: reading their block count off the
// checkpoint's names and checking an image before it becomes a graph input.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

namespace vx::upscaler {

// The name of `name` under `prefix` ("prefix.name"; the name alone without a prefix).
inline std::string full_name(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// The largest index + 1 of the names "<block_prefix><index>.<rest>", 0 when
// there is none. The index is read like strtol (leading blanks and a sign
// allowed, trailing text ignored); names whose index has no digits or does
// not fit an int are skipped.
inline int block_count(const TensorStorageMap& tensor_storage_map, const std::string& block_prefix) {
    int count = 0;
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.compare(0, block_prefix.size(), block_prefix) != 0) {
            continue;
        }
        const size_t dot = name.find('.', block_prefix.size());
        if (dot == std::string::npos) {
            continue;
        }
        const std::string text = name.substr(block_prefix.size(), dot - block_prefix.size());
        char*             end  = nullptr;
        errno                  = 0;
        const long index       = std::strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || errno == ERANGE || index < INT_MIN || index > INT_MAX) {
            continue;
        }
        if (index >= count) {
            count = static_cast<int>(index) + (index < INT_MAX ? 1 : 0);
        }
    }
    return count;
}

// Why an image cannot enter a network taking `channels` channels; empty when it can.
inline std::string image_problem(const vx::Tensor<float>& x, int channels) {
    if (x.numel() == 0 || x.dim() < 3 || x.dim() > 5) {
        return "expected a non-empty image [W, H, C(, N)] of rank 3 to 5";
    }
    if (x.shape()[2] != channels) {
        return "expected " + std::to_string(channels) + " channels";
    }
    return "";
}

} // namespace vx::upscaler
