// Conditioning: the record a conditioner makes of one prompt, the inputs of
// one conditioning pass, and the interface every conditioner implements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/prompt_input.h"
#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/ref_image_presets.h"
#include "pipeline/video.h"

class WeightAdapter;
struct MiniMaxH3PresentationItem;

// The conditioning of one prompt. An empty tensor or list means the member is
// absent; which members a model version fills is the conditioner's business.
// Copies are deep; a moved-from record is left with every member empty.
struct VXCondition {
    vx::Tensor<float> c_context;                                     // per-token text hidden states
    vx::Tensor<float> c_global;                                      // per-prompt vector conditioning or text mask
    vx::Tensor<float> c_concat;                                      // channel-concatenation conditioning
    vx::Tensor<int> aux_token_ids;                                   // a second token-id sequence
    vx::Tensor<float> aux_token_weights;                             // per-token weights of aux_token_ids
    vx::Tensor<int> input_ids;                                       // prompt token ids for networks that embed them
    vx::Tensor<int> input_pos;                                       // token positions
    vx::Tensor<int> token_types;                                     // token types
    vx::Tensor<int> extra_ids;                                       // a further integer input
    std::vector<std::pair<int32_t, vx::Tensor<float>>> image_embeds; // vision embeddings by sequence key
    std::vector<vx::Tensor<float>> ref_latents;                      // the conditioner's own reference latents
    std::vector<vx::Tensor<float>> extra_contexts;                   // further context tensors
    std::vector<MiniMaxH3ReferenceBlock> reference_blocks;           // ZoduRuv-U3 reference items
    std::vector<vx::Tensor<float>> extra_hidden_states;              // further hidden-state tensors

    VXCondition()                              = default;
    VXCondition(const VXCondition&)            = default;
    VXCondition& operator=(const VXCondition&) = default;
    VXCondition(VXCondition&& other) noexcept;
    VXCondition& operator=(VXCondition&& other) noexcept;

    // True when no tensor member and no tensor inside the lists holds data;
    // reference_blocks alone do not make a condition.
    bool empty() const;
};

// The inputs of one conditioning pass. The pointed-at lists belong to the
// caller and must outlive the call.
struct ConditionerParams {
    std::string text;                                              // the prompt
    const std::vector<vx::PromptPart>* prompt_parts = nullptr;     // set only when the prompt holds images
    int clip_skip                                   = -1;          // already resolved by the conditioner
    int width                                       = 512;         // output size in pixels
    int height                                      = 512;
    bool force_zero_embeddings                      = false;       // ask for all-zero text hidden states
    const std::vector<vx::Tensor<float>>* ref_images = nullptr;    // [width, height, channels, 1], 0 to 1
    const std::vector<MiniMaxH3PresentationItem>* presentation_items = nullptr;
    RefImageParams ref_image_params;                               // vlm_resize_mode, vlm_min_size, vlm_max_size, ...
};

// Turns prompts into conditioning for one loaded model and forwards runtime
// settings to the encoder runners it owns.
class Conditioner {
public:
    // The clip skip to use for a request (0 or less: unspecified); 0 when the
    // notion does not apply.
    virtual int resolve_clip_skip(int clip_skip) const { return 0; }
    // Whether prompts with image parts may be handed over (prompt_parts).
    virtual bool supports_prompt_images() const { return false; }
    virtual ~Conditioner() = default;

    // The whole encoding of one prompt; an empty record on failure, never a throw.
    virtual VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) = 0;
    // Every weight of every owned runner under its full checkpoint name.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    // The graph operation consuming each weight whose placement depends on it.
    virtual void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) {}

    virtual void set_max_graph_vram_bytes(uint64_t bytes) {}
    virtual void set_runtime_backends(const std::vector<ggml_backend_t>& backends) {}
    virtual void set_graph_cut_layer_split_enabled(bool enabled) {}
    virtual void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {}
    // The weights a layer split may distribute over devices; none by default.
    virtual void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {}

    virtual void set_flash_attention_enabled(bool enabled) = 0;
    // A scale of 0 keeps the model's default.
    virtual void set_scale_overrides(float linear_scale, float attn_scale) {}
    // Installs (or with an empty pointer removes) the run-time LoRA adapter.
    virtual void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {}
    // Frees the compute buffers of the owned runners; weights stay loaded.
    virtual void runner_end() {}
};

// Scales each token's hidden-state vector of one encoder chunk by its weight
// and rescales the chunk to its former mean. hidden_states: [hidden, n_tokens]
// or [hidden, n_tokens, 1], one weight per token. Empty weights, or weights
// all exactly 1, return the input untouched.
vx::Tensor<float> apply_token_weights(vx::Tensor<float> hidden_states, const std::vector<float>& weights);
