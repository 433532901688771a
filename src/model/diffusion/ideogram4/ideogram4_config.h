// The size record of the Ideogram 4 transformer. Every width is fixed; only
// the layer count is read from the stored weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace Ideogram4 {

// Language-model layers whose hidden states are stacked in one text token.
constexpr int64_t LLM_HIDDEN_STATE_LAYERS = 13;

struct Ideogram4Config {
    int64_t emb_dim           = 4608;
    int64_t num_layers        = 34; // "layers.<i>"; set by detection
    int64_t num_heads         = 18; // head_dim = emb_dim / num_heads
    int64_t intermediate_size = 12288;
    int64_t adaln_dim         = 512;  // width of the shared modulation vector
    int64_t in_channels       = 128;  // = ae_channels · patch_size²
    int64_t llm_cond_dim      = 53248; // LLM_HIDDEN_STATE_LAYERS hidden states side by side
    int64_t rope_theta        = 5000000;
    float   eps               = 1e-5f;
    int32_t patch_size        = 2;
    int32_t ae_channels       = 32;
    std::vector<int32_t> mrope_section = {24, 20, 20}; // rotary sections of the three position axes

    int64_t head_dim() const { return emb_dim / num_heads; }

    // `base` with the layer count the names under `prefix` give: one more
    // than the highest index after "<prefix>.layers." ("layers." for an empty
    // prefix); logged at verbose level when any layer is found. Never fails.
    static Ideogram4Config detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                               Ideogram4Config base);
    // The same from the default widths.
    static Ideogram4Config detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

} // namespace Ideogram4
