// Architecture presets and the measurement of an LLM configuration from the
// tensor catalogue.

#include "model/te/llm_config.h"

#include <algorithm>

#include "core/log.h"
#include "core/records/catalogue_counts.h"
#include "core/util.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace LLM {

// Indexed by the value of LLMArch, so the order must follow the enum. An architecture added before
// ARCH_COUNT without a name here would leave a null pointer at the end.
const char* const llm_arch_to_str[static_cast<int>(LLMArch::ARCH_COUNT)] = {
    "qwen2.5vl",   "qwen3",       "qwen3vl",    "qwen3.5",     "mistral_small3.2", "ministral3.3b", "gemma3_12b",
    "gemma2_2b",   "gemma4_12b",  "gpt_oss_20b", "llada2_moe", "bailing_moe",      "qwen2",
};

namespace {

// The number that starts piece `index` of the name from the first `marker` on
// (pieces split at '.'), read by the bounded catalogue reader; 0 when the
// piece starts with no digit, -1 when there are not that many pieces.
int64_t numbered_piece(const std::string& name, const std::string& marker, size_t index) {
    // For "model.layers.12.mlp" with marker "layers.", piece 0 is "layers" and piece 1 starts at
    // "12". The search takes the first occurrence of the marker, and each step moves just past the
    // next dot.
    size_t at = name.find(marker);
    if (at == std::string::npos) {
        return -1;
    }
    for (size_t i = 0; i < index; ++i) {
        at = name.find('.', at);
        if (at == std::string::npos) {
            return -1;
        }
        ++at;
    }
    return std::max<int64_t>(0, block_index_at(name, at));
}

// Sets what tells an architecture apart from the defaults of LLMConfig; QWEN2_5_VL uses those
// defaults as they are. It has to run before the tensors are measured, since measured sizes
// overwrite the preset ones. Values the measurement does not touch, such as norm epsilons, come
// from here alone.
void apply_preset(LLMConfig& c) {
    switch (c.arch) {
        case LLMArch::QWEN2_5_VL:
            break;
        case LLMArch::QWEN3:
        case LLMArch::QWEN3_VL:
            c.head_dim     = 128;
            // Fits the larger models; detect_from_weights changes the head count afterwards for
            // some layer counts.
            c.num_heads    = 32;
            c.num_kv_heads = 8;
            c.qkv_bias     = false;
            c.qk_norm      = true;
            c.rms_norm_eps = 1e-6f;
            if (c.arch == LLMArch::QWEN3_VL) {
                c.max_position_embeddings = 262144;
                c.rope_theta              = {5000000.0f};
                c.vision.arch             = LLMVisionArch::QWEN3_VL;
            }
            break;
        case LLMArch::QWEN3_5:
            c.hidden_size                    = 4096;
            c.intermediate_size              = 12288;
            // Head sizes and counts here are starting values that measure_qwen3_5 replaces when it
            // finds the matching tensors.
            c.head_dim                       = 256;
            c.num_heads                      = 16;
            c.num_kv_heads                   = 4;
            c.qkv_bias                       = false;
            c.qk_norm                        = true;
            c.norm_unit_offset               = true;
            // A quarter of a 256-wide head is 64 dimensions, or 32 pairs, which is what the
            // multi-axis sections in rope_settings add up to.
            c.partial_rotary_factor          = 0.25f;
            c.rope_theta                     = {10000000.0f};
            c.vocab_size                     = 248320;
            c.max_position_embeddings        = 262144;
            c.vision.arch                    = LLMVisionArch::QWEN3_VL;
            c.vision.num_layers              = 27;
            c.vision.hidden_size             = 1152;
            c.vision.intermediate_size       = 4304;
            c.vision.out_hidden_size         = 4096;
            c.vision.patch_size              = 16;
            c.vision.num_position_embeddings = 2304;
            break;
        case LLMArch::MISTRAL_SMALL_3_2:
        case LLMArch::MINISTRAL_3_3B:
            // The rotary base of both architectures is a literal in rope_settings, so a rope_theta
            // set here would not change their rotation.
            c.head_dim     = 128;
            c.num_heads    = 32;
            c.num_kv_heads = 8;
            c.qkv_bias     = false;
            c.rms_norm_eps = 1e-5f;
            break;
        case LLMArch::GEMMA3_12B:
            c.head_dim                = 256;
            c.num_heads               = 16;
            c.num_kv_heads            = 8;
            c.qkv_bias                = false;
            c.qk_norm                 = true;
            c.norm_unit_offset        = false;
            c.scale_embeddings        = true;
            c.max_position_embeddings = 131072;
            c.rms_norm_eps            = 1e-6f;
            c.mlp_activation          = MLPActivation::GELU;
            // The first entry belongs to full layers and the second to windowed ones, as with
            // rope_scaling below. rope_settings repeats these numbers as literals (8 appears there
            // as 0.125), so both places have to change together.
            c.rope_theta              = {1000000.0f, 10000.0f};
            c.rope_scaling            = {8.0f, 1.0f};
            // Five windowed layers are followed by one entry of 0, which stands for a layer
            // without a window.
            c.sliding_window_pattern  = {1024, 1024, 1024, 1024, 1024, 0};
            break;
        case LLMArch::GEMMA2_2B:
            // The heads span 8 · 256 = 2048 while the hidden size is 2304, so head_dim cannot be
            // worked out as hidden size over heads.
            c.head_dim                = 256;
            c.num_heads               = 8;
            c.num_kv_heads            = 4;
            c.qkv_bias                = false;
            c.qk_norm                 = false;
            c.rms_norm_eps            = 1e-6f;
            c.mlp_activation          = MLPActivation::GELU;
            c.norm_unit_offset        = true;
            c.scale_embeddings        = true;
            c.intermediate_size       = 9216;
            c.hidden_size             = 2304;
            c.vocab_size              = 256000;
            c.max_position_embeddings = 8192;
            break;
        case LLMArch::GEMMA4_12B:
            c.head_dim                     = 256;
            c.num_heads                    = 16;
            c.num_kv_heads                 = 8;
            // The global values apply to layers without a window: 16 query heads of 512 share a
            // single key/value head, and only a quarter of each head is rotated. Windowed layers
            // keep heads of 256 with 8 key/value heads.
            c.global_head_dim              = 512;
            c.global_num_kv_heads          = 1;
            c.global_partial_rotary_factor = 0.25f;
            c.k_eq_v                       = true;
            c.v_norm                       = true;
            c.has_layer_scalar             = true;
            c.scale_query                  = true;
            c.qkv_bias                     = false;
            c.qk_norm                      = true;
            c.norm_unit_offset             = false;
            c.scale_embeddings             = true;
            c.max_position_embeddings      = 262144;
            c.rms_norm_eps                 = 1e-6f;
            c.mlp_activation               = MLPActivation::GELU;
            c.rope_theta                   = {1000000.0f, 10000.0f};
            c.rope_scaling                 = {1.0f, 1.0f};
            c.sliding_window_pattern       = {1024, 1024, 1024, 1024, 1024, 0};
            break;
        case LLMArch::GPT_OSS_20B:
            c.head_dim                = 64;
            c.num_heads               = 64;
            c.num_kv_heads            = 8;
            c.qkv_bias                = true;
            c.o_proj_bias             = true;
            c.qk_norm                 = false;
            c.rms_norm_eps            = 1e-5f;
            c.intermediate_size       = 2880;
            c.hidden_size             = 2880;
            c.vocab_size              = 201088;
            c.max_position_embeddings = 131072;
            c.rope_theta              = {150000.0f};
            // rope_settings turns this into a frequency scale of 1/32.
            c.rope_scaling            = {32.0f};
            c.sliding_window_pattern  = {128, 0};
            c.num_experts             = 32;
            c.num_experts_per_tok     = 4;
            break;
        case LLMArch::LLADA2_MOE:
        case LLMArch::BAILING_MOE:
            c.head_dim                = 128;
            c.num_heads               = 16;
            c.num_kv_heads            = 4;
            c.qkv_bias                = false;
            c.o_proj_bias             = false;
            c.qk_norm                 = true;
            c.rms_norm_eps            = 1e-6f;
            c.intermediate_size       = 5120;
            c.hidden_size             = 2048;
            c.vocab_size              = 173568;
            c.max_position_embeddings = 16384;
            c.rope_theta              = {600000.0f};
            // Queries, keys and values come from one projection of 2048 + 2 · 512 = 3072 outputs,
            // which Attention slices apart.
            c.fused_qkv               = true;
            // The two architectures share nearly the whole preset, but only LLADA2_MOE attends in
            // both directions.
            c.bidirectional_attention = c.arch == LLMArch::LLADA2_MOE;
            c.partial_rotary_factor   = 0.5f;
            c.num_experts             = 256;
            c.num_experts_per_tok     = 8;
            c.moe_intermediate_size   = 512;
            c.num_shared_experts      = 1;
            c.first_k_dense_replace   = 1;
            c.n_group                 = 8;
            c.topk_group              = 4;
            c.routed_scaling_factor   = 2.5f;
            if (c.arch == LLMArch::BAILING_MOE) {
                c.vocab_size              = 157184;
                c.max_position_embeddings = 32768;
            }
            break;
        case LLMArch::QWEN2:
            c.hidden_size             = 1536;
            c.intermediate_size       = 8960;
            // With a hidden size of 1536 this makes heads of 128, the width rope_settings rotates
            // for this architecture.
            c.num_heads               = 12;
            c.num_kv_heads            = 2;
            c.vocab_size              = 151936;
            c.max_position_embeddings = 32768;
            c.bidirectional_attention = true;
            break;
        case LLMArch::ARCH_COUNT:
            break;
    }
}

// What the vision tensors showed beyond the record's fields.
struct VisionSeen {
    // Highest block index seen plus one; 0 means no block was found and the configured count
    // stays.
    int64_t blocks        = 0;
    // The config cannot show whether its output size was measured or is still a default, so
    // vision_usable checks this flag before comparing sizes.
    bool    merger_output = false;
    bool    pos_embed     = false;
};

// Takes what one tensor reveals about the vision tower. Tensors arrive in the order of the map, so
// each test stands alone and relies on no earlier one. Names are mostly matched by their ending,
// which keeps the leading prefix out of it.
void measure_vision_tensor(LLMConfig& c, const std::string& name, const TensorStorage& t, VisionSeen& seen) {
    LLMVisionConfig& v   = c.vision;
    c.has_vision_weights = true;
    if (contains(name, "attn.q_proj")) {
        c.vision_split_qkv = true;
    }
    if (ends_with(name, "visual.patch_embed.proj.1.weight")) {
        v.split_patch_embed = true;
    }
    if (ends_with(name, "visual.patch_embed.proj.0.weight")) {
        // ggml lists dimensions from the innermost out, so a convolution weight reads as width,
        // height, input channels, output channels.
        v.patch_size  = static_cast<int32_t>(t.ne[0]);
        v.in_channels = t.ne[2];
        v.hidden_size = t.ne[3];
    }
    if (ends_with(name, "visual.patch_embed.proj.weight")) {
        v.patch_size = static_cast<int32_t>(t.ne[0]);
    }
    if (contains(name, "visual.patch_embed.bias") || contains(name, "visual.patch_embed.proj.bias")) {
        v.hidden_size = t.ne[0];
    }
    // The 3-D embedding of layout 0 has no bias: the block norms give the width.
    if (ends_with(name, "visual.blocks.0.norm1.weight")) {
        v.hidden_size = t.ne[0];
    }
    if (ends_with(name, "visual.pos_embed.weight") && t.n_dims == 2) {
        v.hidden_size             = t.ne[0];
        v.num_position_embeddings = static_cast<int32_t>(t.ne[1]);
        seen.pos_embed            = true;
    }
    if (contains(name, "visual.blocks.")) {
        // In "visual.blocks.31.norm1.weight" piece 2 is "31", which makes the count at least 32.
        // Taking the maximum makes the order of the tensors irrelevant.
        const int64_t n = numbered_piece(name, "visual.", 2);
        if (n >= 0) {
            seen.blocks = std::max(seen.blocks, n + 1);
        }
    }
    // The feed-forward layer has one of two namings, depending on the tower. In both, ne[1] of a
    // linear weight is its output width.
    if (ends_with(name, "visual.blocks.0.mlp.linear_fc1.weight") ||
        ends_with(name, "visual.blocks.0.mlp.gate_proj.weight")) {
        v.intermediate_size = t.ne[1];
    }
    if (ends_with(name, "visual.merger.linear_fc2.weight") || ends_with(name, "visual.merger.mlp.2.weight")) {
        v.out_hidden_size  = t.ne[1];
        seen.merger_output = true;
    }
}

// Takes layer count, widths and vocabulary from the text tensors. Feed-forward widths are read
// from layer 0 alone; anything not found keeps its preset value.
void measure_text_tensor(LLMConfig& c, const std::string& name, const TensorStorage& t) {
    if (contains(name, "layers.")) {
        const int64_t n = numbered_piece(name, "layers.", 1);
        if (n >= 0) {
            c.num_layers = std::max(c.num_layers, n + 1);
        }
    }
    if (ends_with(name, "embed_tokens.weight") && t.n_dims == 2) {
        c.hidden_size = t.ne[0];
        c.vocab_size  = t.ne[1];
    }
    if (ends_with(name, "layers.0.mlp.gate_proj.weight")) {
        c.intermediate_size = t.ne[1];
    }
    if (ends_with(name, "layers.0.mlp.experts.gate_up_proj.weight")) {
        // The gate and up projections are stacked in one tensor, so the width is half of it: 5760
        // rows mean 2880.
        c.intermediate_size = t.ne[1] / 2;
    }
    if (ends_with(name, "layers.0.mlp.experts.gate_proj.weight")) {
        c.intermediate_size = t.ne[1];
    }
}

// A divisor of 0 gives 0 instead of a crash. For the attention heads, Attention::init_params then
// rejects the zero count by tensor name.
int32_t divide_or_zero(int64_t a, int64_t b) {
    return b == 0 ? 0 : static_cast<int32_t>(a / b);
}

// Head sizes and the gated delta-net layers of a Qwen3.5 text model.
void measure_qwen3_5(LLMConfig& c, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    const std::string under       = prefix + ".";
    c.linear_attn_a_direct        = tensor_storage_map.find(prefix + ".model.layers.0.linear_attn.A") !=
                             tensor_storage_map.end();
    // The same layer 0 tensor decides how norm weights are read: when it is present they are used
    // as stored, otherwise they are taken relative to 1.
    c.norm_unit_offset = !c.linear_attn_a_direct;
    auto each          = [&](auto&& fn) {
        for (const auto& [name, t] : tensor_storage_map) {
            if (starts_with(name, under)) {
                fn(name, t);
            }
        }
    };
    // Three passes are needed because the map's order is not the order of dependence. This one
    // reads head sizes, the second divides by them to get head counts, and the third needs the
    // value head count from the second.
    each([&](const std::string& name, const TensorStorage& t) {
        if (ends_with(name, "self_attn.q_norm.weight")) {
            c.head_dim = static_cast<int32_t>(t.ne[0]);
        } else if (ends_with(name, "linear_attn.norm.weight")) {
            c.linear_head_dim = static_cast<int32_t>(t.ne[0]);
        } else if (ends_with(name, "linear_attn.conv1d.weight")) {
            c.linear_conv_kernel = static_cast<int32_t>(t.ne[0]);
            const int64_t layer  = numbered_piece(name, "layers.", 1);
            if (layer >= 0) {
                // The convolution weight also marks its layer as a linear attention layer, so
                // "layers.4.linear_attn.conv1d.weight" adds 4.
                c.linear_attention_layers.insert(static_cast<int32_t>(layer));
            }
        }
    });
    each([&](const std::string& name, const TensorStorage& t) {
        if (ends_with(name, "self_attn.q_proj.weight")) {
            // The query projection also holds the output gate, hence the factor 2: 8192 / (2 ·
            // 256) = 16 heads.
            c.num_heads = divide_or_zero(t.ne[1], 2 * int64_t{c.head_dim});
        } else if (ends_with(name, "self_attn.k_proj.weight")) {
            c.num_kv_heads = divide_or_zero(t.ne[1], c.head_dim);
        } else if (ends_with(name, "linear_attn.in_proj_z.weight")) {
            c.linear_num_value_heads = divide_or_zero(t.ne[1], c.linear_head_dim);
        }
    });
    each([&](const std::string& name, const TensorStorage& t) {
        if (ends_with(name, "linear_attn.in_proj_qkv.weight")) {
            // The fused projection holds key-sized queries, keys, and then values, so heads in
            // total = 2 · key heads + value heads. With a head size of 128, 6144 outputs are 48
            // heads; less 16 value heads, half of the remaining 32 gives 16.
            c.linear_num_key_heads = (divide_or_zero(t.ne[1], c.linear_head_dim) - c.linear_num_value_heads) / 2;
        }
    });
}

// Whether the vision weights can serve this text model; logs why not.
bool vision_usable(const LLMConfig& c, const VisionSeen& seen) {
    const LLMVisionConfig& v = c.vision;
    if (!c.has_vision_weights) {
        LOG_WARN("no vision weights detected, vision disabled");
        return false;
    }
    // Image embeddings replace rows of the text sequence, so both widths must be equal. Without a
    // measured merger output there is nothing to compare and the check is skipped.
    if (seen.merger_output && v.out_hidden_size != c.hidden_size) {
        LOG_ERROR("vision projector output size (%lld) does not match LLM hidden size (%lld), the vision weights "
                  "(mmproj) likely belong to a different LLM variant, vision disabled",
                  static_cast<long long>(v.out_hidden_size), static_cast<long long>(c.hidden_size));
        return false;
    }
    // The tower's attention splits its width into a fixed number of heads.
    if (v.num_heads <= 0 || v.hidden_size % v.num_heads != 0) {
        LOG_ERROR("vision width %lld is not a multiple of its %d attention heads, vision disabled",
                  static_cast<long long>(v.hidden_size), v.num_heads);
        return false;
    }
    // Layer-norm towers place their patches through the learned position table.
    if (v.arch == LLMVisionArch::QWEN3_VL && !seen.pos_embed) {
        LOG_ERROR("vision tower has no learned position table (visual.pos_embed.weight), vision disabled");
        return false;
    }
    // Qwen3-VL prompts carry three deep-stack outputs per image, which only
    // the 24- and 27-block towers have.
    if (c.arch == LLMArch::QWEN3_VL && v.deepstack_layers.size() != 3) {
        LOG_WARN("vision tower has %d blocks, which give no deep-stack taps (24 or 27 expected), vision disabled",
                 v.num_layers);
        return false;
    }
    return true;
}

} // namespace

// Builds the config in a fixed order: preset, measured tensors, corrections by layer count, then
// the vision check, which needs the final values. enable_vision is both input and output; it can
// be switched off here but never on.
LLMConfig LLMConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                         LLMArch arch, bool& enable_vision) {
    LLMConfig c;
    c.arch = arch;
    apply_preset(c);

    // Cleared because the measurement only raises the count; a larger default would otherwise
    // survive.
    c.num_layers          = 0;
    VisionSeen seen;
    for (const auto& [name, t] : tensor_storage_map) {
        if (!starts_with(name, prefix)) {
            continue;
        }
        // Vision tensors are kept away from the text measurement, whose name tests could otherwise
        // count their layers or sizes as the text model's.
        if (contains(name, "visual.")) {
            measure_vision_tensor(c, name, t, seen);
        } else {
            measure_text_tensor(c, name, t);
        }
    }
    // The measurement does not read head counts for these architectures, so the layer count
    // selects them: 28 layers mean 16 heads instead of the preset 32.
    if ((arch == LLMArch::QWEN3 || arch == LLMArch::QWEN3_VL) && c.num_layers == 28) {
        c.num_heads = 16;
    }
    if (arch == LLMArch::QWEN3_5) {
        measure_qwen3_5(c, tensor_storage_map, prefix);
    }
    if (arch == LLMArch::QWEN3_VL) {
        if ((c.num_layers == 64 || c.num_layers == 50) && c.hidden_size == 5120) {
            c.num_heads = 64;
        }
        // A stack of 50 layers is run without a final norm, whatever its hidden size.
        if (c.num_layers == 50) {
            c.final_norm = false;
        }
    }
    if (seen.blocks > 0) {
        c.vision.num_layers = static_cast<int32_t>(seen.blocks);
    }
    // Needs the block count settled just above. Only 27 and 24 blocks have a known set of three
    // taps, and vision_usable turns vision off for Qwen3-VL unless there are exactly three.
    if (arch == LLMArch::QWEN3_VL) {
        if (c.vision.num_layers == 27) {
            c.vision.deepstack_layers = {8, 16, 24};
        } else if (c.vision.num_layers == 24) {
            c.vision.deepstack_layers = {5, 11, 17};
        }
    }
    LOG_VERBOSE("llm: num_layers = %lld, vocab_size = %lld, hidden_size = %lld, intermediate_size = %lld",
                static_cast<long long>(c.num_layers), static_cast<long long>(c.vocab_size),
                static_cast<long long>(c.hidden_size), static_cast<long long>(c.intermediate_size));
    // The check, with its log messages, runs only when the caller asked for vision.
    if (enable_vision && !vision_usable(c, seen)) {
        enable_vision = false;
    }
    return c;
}

bool arch_scans_for_vision(LLMArch arch) {
    return arch == LLMArch::QWEN2_5_VL || arch == LLMArch::QWEN3_VL || arch == LLMArch::QWEN3_5;
}

int llm_pad_id(LLMArch arch) {
    switch (arch) {
        case LLMArch::MISTRAL_SMALL_3_2:
        case LLMArch::MINISTRAL_3_3B:
            return 11;
        case LLMArch::QWEN3_5:
            return 248044;
        case LLMArch::GEMMA2_2B:
            return 0;
        case LLMArch::GPT_OSS_20B:
            return 199999;
        // Every architecture without a case of its own gets the Qwen id, including any added
        // later.
        default:
            return 151643; // "<|endoftext|>" of the Qwen vocabularies
    }
}

std::shared_ptr<Tokenizer> builtin_tokenizer(LLMArch arch, const TokenizerConfig& tokenizers) {
    if (arch == LLMArch::MISTRAL_SMALL_3_2 || arch == LLMArch::MINISTRAL_3_3B) {
        return tokenizers.builtin<MistralTokenizer>("mistral");
    }
    // All architectures other than the two Mistral ones fall back to the Qwen2 tokenizer, so a new
    // one with another vocabulary needs its own branch.
    return tokenizers.builtin<Qwen2Tokenizer>("qwen2");
}

} // namespace LLM
