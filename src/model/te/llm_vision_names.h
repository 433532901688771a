// GGUF names of the LLM encoders' vision towers in the layout of Qwen3-VL's
// (v.blk.N, v.deepstack.L, mm.0): the records whose LLM encoder carries that
// tower point the vision-tower rule of their tensor-name rules at it
// (registry/tensor_name_rules.h); the tower itself is model/te/llm_vision.h's.
#pragma once

#include <string>

namespace LLM {

// Whole names under "text_encoders.llm.visual." to the internal ones; other
// names come back unchanged.
std::string convert_qwen3_vl_vision_name(std::string name);

} // namespace LLM
