// The catalogue a model file of a block tree would have: an entry for every
// parameter of the tree, read off a data-less scratch context.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "model/common/ggml_block.h"

namespace vx_test {

// Entries of every parameter of `block` (not yet initialised) under `prefix`,
// stored as `type`, or as the type the block asks for when `type` is empty.
template <typename Block>
TensorStorageMap block_catalogue(Block&& block, const std::string& prefix,
                                 std::optional<ggml_type> type = GGML_TYPE_F32) {
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 16384, nullptr, true});
    block.init(scratch, TensorStorageMap{}, prefix);
    std::map<std::string, ggml_tensor*> all;
    block.get_param_tensors(all, prefix);
    TensorStorageMap out;
    for (const auto& [name, t] : all) {
        out[name] = TensorStorage(name, type.value_or(t->type), t->ne, ggml_n_dims(t), 0);
    }
    ggml_free(scratch);
    return out;
}

// The extents of every parameter of `block` under `prefix`, by name.
template <typename Block>
std::map<std::string, std::vector<int64_t>> block_shapes(Block&& block, const std::string& prefix) {
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& [name, storage] : block_catalogue(std::forward<Block>(block), prefix)) {
        out[name] = std::vector<int64_t>(storage.ne, storage.ne + storage.n_dims);
    }
    return out;
}

} // namespace vx_test
