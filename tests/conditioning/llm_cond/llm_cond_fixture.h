// Tiny text encoders for the LLM conditioner tests: catalogues of every
// architecture the conditioner builds, optionally with the small vision
// towers of tests/fixtures/llm_vision/generate.py (vision width 64, 4-pixel
// patches, merge 2, output width = the text width).
#pragma once

#include <cstdint>
#include <string>

#include "model/te/llm_config.h"
#include "model/te/llm_fixture.h"

namespace vx_test {

inline const std::string kLLMPrefix = "text_encoders.llm";

// The architecture's preset record at tiny widths; 36 layers hold every
// hidden layer the versions' conditioning reads without the connector.
inline LLM::LLMConfig tiny_llm(LLM::LLMArch arch, int64_t hidden = 32, int64_t layers = 36, int64_t vocab = 16) {
    bool           none = false;
    LLM::LLMConfig c    = LLM::LLMConfig::detect_from_weights({}, "none", arch, none);
    c.num_layers        = layers;
    c.hidden_size       = hidden;
    c.intermediate_size = 48;
    c.vocab_size        = vocab;
    LLM::LLMVisionConfig& v = c.vision;
    v.hidden_size           = 64;
    v.intermediate_size     = 96;
    v.out_hidden_size       = hidden;
    v.patch_size            = 4;
    if (arch == LLM::LLMArch::QWEN3_VL) {
        v.num_layers              = 24;
        v.split_patch_embed       = true;
        v.num_position_embeddings = 16;
        v.deepstack_layers        = {5, 11, 17};
    } else {
        v.num_layers = 2;
    }
    return c;
}

// The catalogue of `c` with the heads that detection gives a model of its
// sizes (64 query heads for the 50- and 64-layer Qwen3-VL of width 5120, 16
// for the 28-layer Qwen3), so that every stored shape is the one the runner
// builds.
inline TensorStorageMap tiny_llm_catalogue(const LLM::LLMConfig& c, bool vision) {
    const bool     split  = c.arch == LLM::LLMArch::QWEN3_VL;
    bool           none   = false;
    LLM::LLMConfig stored = c;
    const LLM::LLMConfig detected =
        LLM::LLMConfig::detect_from_weights(llm_catalogue(c, kLLMPrefix, vision, split), kLLMPrefix, c.arch, none);
    stored.num_heads    = detected.num_heads;
    stored.num_kv_heads = detected.num_kv_heads;
    stored.head_dim     = detected.head_dim;
    return llm_catalogue(stored, kLLMPrefix, vision, split);
}

} // namespace vx_test
