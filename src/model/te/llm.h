// The LLM text encoders: the decoder-only text stack (token embedding, image
// splicing, transformer layers, final norm and the choice of returned hidden
// states), its attention block and dense feed-forward layer, and the root
// block that adds the vision tower. Graph building only.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/te/llm_config.h"
#include "model/te/llm_vision.h"

namespace LLM {

// (position in the expanded token sequence, embeddings [hidden_size, n]).
using ImageEmbeds = std::vector<std::pair<int, ggml_tensor*>>;

// RMS norm whose weight may be stored relative to 1 (unit_offset).
class LLMRMSNorm : public UnaryBlock {
public:
    int64_t     dim;
    float       eps;
    bool        unit_offset;
    std::string prefix;

    LLMRMSNorm(int64_t dim, float eps, bool unit_offset);

    void         init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Gated feed-forward layer: down(act(gate(x)) · up(x)).
class MLP : public GGMLBlock {
public:
    MLPActivation activation;

    MLP(int64_t in, int64_t width, bool bias, MLPActivation activation);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Attention : public GGMLBlock {
public:
    LLMArch            arch;
    int32_t            head_dim;
    int32_t            num_heads;
    int32_t            num_kv_heads;
    bool               qk_norm;
    int64_t            max_position_embeddings;
    std::vector<float> rope_theta;
    std::vector<float> rope_scaling;
    bool               use_sinks;
    bool               k_eq_v;
    bool               v_norm;
    bool               scale_query;
    bool               fused_qkv;
    float              eps;
    int32_t            rope_half_dims;

    // full: a layer without a sliding window.
    Attention(const LLMConfig& config, bool full);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [hidden_size, T, N]; positions I32 [T] (or [4·T] for the multi-axis
    // forms); mask additive [T_k, T] or null, T_k < T leaving the keys past
    // T_k out (no query sees them); rope_cos / rope_sin: explicit tables
    // [a, T] (a rotated pairs per head), both or neither.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask,
                         int is_sliding, ggml_tensor* rope_cos = nullptr, ggml_tensor* rope_sin = nullptr);

private:
    ggml_tensor* rotate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, int is_sliding,
                        ggml_tensor* rope_cos, ggml_tensor* rope_sin);
};

class TransformerBlock : public GGMLBlock {
public:
    LLMArch     arch;
    int32_t     sliding_window;
    bool        has_layer_scalar;
    std::string post_attention_norm; // empty: none
    std::string pre_feedforward_norm;
    std::string post_feedforward_norm; // empty: none

    TransformerBlock(const LLMConfig& config, int64_t layer_index);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* attention_mask,
                         ggml_tensor* sliding_window_mask, ggml_tensor* moe_image_mask = nullptr,
                         ggml_tensor* rope_cos = nullptr, ggml_tensor* rope_sin = nullptr);
};

class TextModel : public GGMLBlock {
public:
    int64_t     num_layers;
    LLMConfig   config;
    std::string cut_name;

    TextModel(const LLMConfig& config, const std::string& cut_name);

    // I32 ids [T, N] -> [hidden_size, T, N].
    ggml_tensor* embed(GGMLRunnerContext* ctx, ggml_tensor* input_ids);
    // Replaces the one row of each image (at its position in the expanded
    // sequence) by its embeddings: x [hidden_size, T, 1] -> [hidden_size,
    // T + Σ(n − 1), 1]; x unchanged without images.
    ggml_tensor* splice_image_embeds(GGMLRunnerContext* ctx, ggml_tensor* x, const ImageEmbeds& image_embeds);
    // Embeds, replaces each image's one id by its embeddings, runs the stack.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* positions,
                         ggml_tensor* attention_mask, ggml_tensor* sliding_window_mask, const ImageEmbeds& image_embeds,
                         const std::vector<ImageEmbeds>& deepstack_image_embeds, const std::set<int>& output_layers,
                         bool all_hidden_states);
    // Layer number k of output_layers selects the output of layer k − 1
    // (num_layers + 1: the normed final state); several are joined along ne0.
    ggml_tensor* forward_embeds(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions,
                                ggml_tensor* attention_mask, const std::set<int>& output_layers,
                                const std::vector<ImageEmbeds>& deepstack_image_embeds,
                                ggml_tensor* sliding_window_mask, bool all_hidden_states,
                                ggml_tensor* moe_image_mask = nullptr, ggml_tensor* rope_cos = nullptr,
                                ggml_tensor* rope_sin = nullptr);
};

// The root block of an LLM text encoder: "model" and, with vision, "visual".
class LLM : public GGMLBlock {
public:
    bool      enable_vision;
    LLMConfig config;

    LLM(const LLMConfig& config, bool enable_vision, bool vision_split_qkv);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* positions,
                         ggml_tensor* attention_mask, ggml_tensor* sliding_window_mask, ImageEmbeds image_embeds,
                         const std::vector<ImageEmbeds>& deepstack_image_embeds, std::set<int> output_layers,
                         bool all_hidden_states);
    ggml_tensor* embed(GGMLRunnerContext* ctx, ggml_tensor* input_ids);
    std::shared_ptr<VisionModel> vision_model();
};

} // namespace LLM
