// Conditioning: the record a conditioner makes of one prompt, the inputs of
// one conditioning pass, and the interface every conditioner implements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/records/condition_records.h"
#include "core/tensor/tensor.h"
#include "core/text/prompt_input.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "registry/ref_image_presets.h"

class WeightAdapter;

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
    const std::vector<PresentationItem>* presentation_items = nullptr;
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
    // Whether it makes a negative condition of its own (own_negative_condition)
    // for the models whose negative condition is not a learned condition.
    virtual bool has_own_negative_condition() const { return false; }
    // That negative condition of `negative_prompt`; an empty record on failure
    // and from a conditioner without one.
    virtual VXCondition own_negative_condition(const std::string& negative_prompt) { return {}; }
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
