// The size record of the Anima transformer. Every width is fixed; only the
// number of blocks is read from the stored weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace Anima {

struct AnimaConfig {
    int64_t in_channels  = 16;
    int64_t out_channels = 16;
    int64_t hidden_size  = 2048;
    int64_t context_dim  = 1024; // width of the context the cross-attention reads
    int64_t num_heads    = 16;
    int64_t head_dim     = 128;
    int32_t patch_size   = 2;
    int64_t num_layers   = 28;
    std::vector<int32_t> axes_dim = {44, 42, 42}; // rotary widths of t, h, w; they sum to head_dim
    int32_t theta        = 10000;
    // The language-model adapter: it reads the language model's states of
    // width llm_dim and works at context_dim in adapter_heads heads.
    int64_t llm_dim        = 1024;
    int32_t adapter_blocks = 6;
    int32_t adapter_heads  = 16;

    int32_t adapter_head_dim() const { return static_cast<int32_t>(context_dim / adapter_heads); }

    // The defaults with num_layers set to one past the highest index after
    // "<prefix>.blocks." ("blocks." for an empty prefix); an index that is not
    // a number counts as 0. Logs one line when a block was found. Never fails.
    static AnimaConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

} // namespace Anima
