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

inline TensorStorageMap tiny_llm_catalogue(const LLM::LLMConfig& c, bool vision) {
    return llm_catalogue(c, kLLMPrefix, vision, c.arch == LLM::LLMArch::QWEN3_VL);
}

} // namespace vx_test
