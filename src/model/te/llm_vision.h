// The vision tower of the multimodal LLM text encoders: patch vectors in,
// tokens in the LLM's embedding space out (plus the deep-stack taps). Graph
// building only; the position and window tables come in as graph tensors.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/te/llm_config.h"

namespace LLM {

// Patch vectors [C·T·p², N] to [hidden_size, N]: one 3-D convolution, or one
// 2-D convolution per frame of the (two-frame) temporal patch.
class VisionPatchEmbed : public GGMLBlock {
public:
    bool    split_patch_embed;
    bool    layer_norm_layout; // layout 1: biased embedding
    int32_t patch_size;
    int32_t temporal_patch_size;
    int64_t in_channels;
    int64_t hidden_size;

    VisionPatchEmbed(bool split_patch_embed, LLMVisionArch arch, int32_t patch_size, int32_t temporal_patch_size,
                     int64_t in_channels, int64_t hidden_size);

    void         init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class VisionAttention : public GGMLBlock {
public:
    bool    separate_qkv;
    int32_t head_dim;
    int32_t num_heads;

    VisionAttention(bool separate_qkv, int64_t hidden_size, int32_t num_heads);

    // x [hidden_size, tokens, batch], pe [2, 2, head_dim / 2, tokens], mask
    // [tokens, tokens] or null.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
};

class VisionMLP : public GGMLBlock {
public:
    LLMVisionArch arch;

    VisionMLP(LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class VisionBlock : public GGMLBlock {
public:
    LLMVisionArch arch;

    VisionBlock(bool separate_qkv, LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size,
                int32_t num_heads, float eps);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
    // The named norm child: a layer norm in layout 1, an RMS norm in layout 0.
    ggml_tensor* forward_norm(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x);
};

// Norm over hidden_size, then the m² patches of each token merged into one
// column of width M and projected to out_hidden_size.
class VisionPatchMerger : public GGMLBlock {
public:
    LLMVisionArch arch;
    int64_t       merged_width; // M = hidden_size · m²

    VisionPatchMerger(LLMVisionArch arch, int64_t out_hidden_size, int64_t hidden_size, int32_t spatial_merge_size);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Merges first, then normalises over the merged width M.
class Qwen3VLDeepStackMerger : public GGMLBlock {
public:
    int64_t merged_width;

    Qwen3VLDeepStackMerger(int64_t out_hidden_size, int64_t hidden_size, int32_t spatial_merge_size);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class VisionModel : public GGMLBlock {
public:
    LLMVisionArch        arch;
    int32_t              num_layers;
    int32_t              spatial_merge_size;
    int32_t              num_grid_per_side; // side of the learned position grid, 0 without one
    std::set<int32_t>    full_attention_blocks;
    std::vector<int32_t> deepstack_layers;

    VisionModel(bool separate_qkv, const LLMVisionConfig& config, float eps);

    // pixel_values [C·T·p², N] in merge-block order; pe [2, 2, head_dim / 2, N].
    // Optional: window_index and window_inverse_index (I32, N / m² entries),
    // window_mask [N, N], pos_embeds [hidden_size, N]. Returns the merged
    // tokens [out_hidden_size, N / m²], then one output of that shape per
    // deep-stack tap in the order of deepstack_layers.
    std::vector<ggml_tensor*> forward_outputs(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, ggml_tensor* pe,
                                              ggml_tensor* window_index, ggml_tensor* window_inverse_index,
                                              ggml_tensor* window_mask, ggml_tensor* pos_embeds);
};

} // namespace LLM
