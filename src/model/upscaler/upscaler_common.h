// What the image upscaler networks share: reading their block count off the
// checkpoint's names and checking an image before it becomes a graph input.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

namespace vx::upscaler {

// The name of `name` under `prefix` ("prefix.name"; the name alone without a prefix).
inline std::string full_name(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// The block index of the text from `from` up to the next dot of `name`, read
// like strtol (leading blanks and a sign allowed, trailing text ignored), and
// where that dot is; false when there is no dot, the index has no digits or
// does not fit an int.
inline bool parse_block_index(const std::string& name, size_t from, int32_t* index, size_t* dot) {
    const size_t at = name.find('.', from);
    if (at == std::string::npos) {
        return false;
    }
    const std::string text = name.substr(from, at - from);
    char*             end  = nullptr;
    errno                  = 0;
    const long value       = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    *index = static_cast<int32_t>(value);
    *dot   = at;
    return true;
}

// The largest index + 1 of the names "<block_prefix><index>.<rest>" (the
// index read as parse_block_index reads it), 0 when there is none; names
// without a readable index are skipped.
inline int block_count(const TensorStorageMap& tensor_storage_map, const std::string& block_prefix) {
    int count = 0;
    for (const auto& [name, storage] : tensor_storage_map) {
        int32_t index = 0;
        size_t  dot   = 0;
        if (name.compare(0, block_prefix.size(), block_prefix) != 0 ||
            !parse_block_index(name, block_prefix.size(), &index, &dot)) {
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
