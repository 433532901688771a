/*
 * Fills a default-constructed language-model configuration with fixed numbers; a field not
 * assigned here keeps its default.
 */
#include "model/diffusion/hidream_o1/hidream_o1_config.h"

namespace HiDreamO1 {

LLM::LLMConfig HiDreamO1Config::standard_llm_config() {
    LLM::LLMConfig c;
    c.arch              = LLM::LLMArch::QWEN3_VL;
    c.num_layers        = 36;
    c.hidden_size       = 4096;
    c.intermediate_size = 12288;
    c.num_heads         = 32;
    c.num_kv_heads      = 8;
    c.head_dim          = 128;
    c.qkv_bias          = false;
    c.qk_norm           = true;
    c.vocab_size        = 151936;
    c.rms_norm_eps      = 1e-6f;

    LLM::LLMVisionConfig& v   = c.vision;
    v.arch                    = LLM::LLMVisionArch::QWEN3_VL;
    v.num_layers              = 27;
    v.hidden_size             = 1152;
    v.intermediate_size       = 4304;
    v.num_heads               = 16;
    // Equals the text hidden_size, since vision rows are spliced between token embeddings of that
    // width. Change both together.
    v.out_hidden_size         = 4096;
    v.spatial_merge_size      = 2;
    v.patch_size              = 16;
    v.temporal_patch_size     = 2;
    v.num_position_embeddings = 2304;
    return c;
}

} // namespace HiDreamO1
