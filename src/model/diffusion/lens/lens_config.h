// The size record of the Lens transformer, read from the stored weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace Lens {

// The most transformer blocks a model file may declare (the released network has 48).
constexpr int32_t kMaxLensBlocks = 1024;

struct LensConfig {
    int32_t patch_size           = 2; // sizes the output only (patch_size² · out_channels); never detected
    int64_t in_channels          = 128;
    int64_t out_channels         = 32;
    int32_t num_layers           = 48;
    int64_t attention_head_dim   = 64;
    int64_t num_attention_heads  = 24;
    int64_t text_hidden_size     = 2880; // width of one text-encoder layer; never detected
    int32_t selected_layer_count = 4;    // text-encoder layers stacked in the context
    int32_t rope_theta           = 10000;
    std::vector<int32_t> axes_dim = {8, 28, 28};
    int32_t axes_dim_sum          = 64;

    int64_t hidden_size() const { return num_attention_heads * attention_head_dim; }
    // Width of the context: the stacked text layers side by side.
    int64_t text_input_width() const { return selected_layer_count * text_hidden_size; }
    // Output channels per latent position.
    int64_t output_channels() const { return int64_t{patch_size} * patch_size * out_channels; }

    // The sizes the tensors under `prefix` describe, over `base` (whose
    // text-layer width divides the txt_in input width); tensors that are
    // missing leave base's values. Never fails; logs one line.
    static LensConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                          LensConfig base);
    static LensConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// Throws std::runtime_error "Lens: unsupported model: <reason>" for sizes the
// network cannot be built for: a txt_in input narrower than one text layer,
// block counts beyond kMaxLensBlocks, heads narrower than the rotary table.
void check_buildable(const LensConfig& config);

} // namespace Lens
