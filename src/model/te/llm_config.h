// The configuration of an LLM text encoder and of its vision tower, and its
// detection from the shapes of the stored tensors.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

class Tokenizer;
struct TokenizerConfig;

namespace LLM {

enum class LLMArch : int32_t {
    QWEN2_5_VL        = 0,
    QWEN3             = 1,
    QWEN3_VL          = 2,
    QWEN3_5           = 3,
    MISTRAL_SMALL_3_2 = 4,
    MINISTRAL_3_3B    = 5,
    GEMMA3_12B        = 6,
    GEMMA2_2B         = 7,
    GEMMA4_12B        = 8,
    GPT_OSS_20B       = 9,
    LLADA2_MOE        = 10,
    BAILING_MOE       = 11,
    QWEN2             = 12,
    ARCH_COUNT
};

// Description strings, indexed by LLMArch.
extern const char* const llm_arch_to_str[static_cast<int>(LLMArch::ARCH_COUNT)];

// Whether the architecture has a vision tower that runs once the model files
// hold its weights.
bool arch_scans_for_vision(LLMArch arch);
// The padding id given to an external tokenizer of that architecture.
int llm_pad_id(LLMArch arch);
// The built-in tokenizer of the architecture's vocabulary (kept by the
// conditioner when no external tokenizer is assigned).
std::shared_ptr<Tokenizer> builtin_tokenizer(LLMArch arch, const TokenizerConfig& tokenizers);

// Gate activation of the dense and shared-expert feed-forward layers.
enum class MLPActivation : int32_t {
    SILU = 0,
    GELU = 1,
};

// Layout of the vision tower: 0 with RMS norms, gated SiLU MLP and windowed
// attention; 1 with layer norms, GELU MLP, a learned position table and
// deep-stack mergers.
enum class LLMVisionArch : int32_t {
    QWEN2_5_VL = 0,
    QWEN3_VL   = 1,
};

struct LLMVisionConfig {
    LLMVisionArch     arch                    = LLMVisionArch::QWEN2_5_VL;
    int32_t           num_layers              = 32;
    int64_t           hidden_size             = 1280;
    int64_t           intermediate_size       = 3420;
    int32_t           num_heads               = 16;
    int64_t           in_channels             = 3;
    int64_t           out_hidden_size         = 3584;
    int32_t           temporal_patch_size     = 2;
    int32_t           patch_size              = 14;
    int32_t           spatial_merge_size      = 2;
    int32_t           window_size             = 112; // pixels, layout 0 only
    int32_t           num_position_embeddings = 0;   // 0: no learned position table
    std::set<int32_t> full_attention_blocks   = {7, 15, 23, 31};
    std::vector<int32_t> deepstack_layers;           // blocks tapped by deep-stack mergers, in output order
    bool              split_patch_embed       = false;
};

struct LLMConfig {
    LLMArch              arch                         = LLMArch::QWEN2_5_VL;
    int64_t              num_layers                   = 28;
    int64_t              hidden_size                  = 3584;
    int64_t              intermediate_size            = 18944;
    int32_t              num_heads                    = 28;
    int32_t              num_kv_heads                 = 4;
    int32_t              head_dim                     = 128;
    bool                 qkv_bias                     = true;
    bool                 o_proj_bias                  = false;
    bool                 qk_norm                      = false;
    bool                 final_norm                   = true;
    bool                 norm_unit_offset             = false; // RMS norm weights are stored relative to 1
    bool                 linear_attn_a_direct         = false;
    bool                 scale_embeddings             = false;
    int64_t              vocab_size                   = 152064;
    int64_t              max_position_embeddings      = 128000;
    float                rms_norm_eps                 = 1e-6f;
    MLPActivation        mlp_activation               = MLPActivation::SILU;
    std::vector<float>   rope_theta                   = {1000000.0f};
    std::vector<float>   rope_scaling                 = {1.0f};
    std::vector<int32_t> sliding_window_pattern;      // window of layer i: entry i mod size, 0 full
    int64_t              num_experts                  = 0;
    int64_t              num_experts_per_tok          = 0;
    bool                 fused_qkv                    = false;
    bool                 bidirectional_attention      = false;
    float                partial_rotary_factor        = 1.0f;
    int32_t              linear_head_dim              = 128;
    int32_t              linear_num_key_heads         = 16;
    int32_t              linear_num_value_heads       = 32;
    int32_t              linear_conv_kernel           = 4;
    std::set<int32_t>    linear_attention_layers;
    int64_t              moe_intermediate_size        = 0;
    int64_t              num_shared_experts           = 0;
    int64_t              first_k_dense_replace        = 0;
    int64_t              n_group                      = 0;
    int64_t              topk_group                   = 0;
    float                routed_scaling_factor        = 1.0f;
    LLMVisionConfig      vision;
    bool                 has_vision_weights           = false;
    bool                 vision_split_qkv             = false;
    int32_t              global_head_dim              = 0;
    int32_t              global_num_kv_heads          = 0;
    float                global_partial_rotary_factor = 1.0f;
    bool                 k_eq_v                       = false;
    bool                 v_norm                       = false;
    bool                 has_layer_scalar             = false;
    bool                 scale_query                  = false;

    // The record of `arch` measured from the catalogue entries under `prefix`
    // (plain prefix test). `enable_vision` is cleared, with a logged reason,
    // when the vision weights are missing or cannot serve this text model. A
    // layer or block numbered beyond the layers a model may have throws
    // std::runtime_error.
    static LLMConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                         LLMArch arch, bool& enable_vision);
};

} // namespace LLM
