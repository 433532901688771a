// The shared LLM conditioner's settings for PiD: the prompt behind a space,
// its length counted past the prompt-enhancing instruction (the Gemma 2
// tokenizer required), and the first and last 299 rows of the result.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace Pid {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

// The instruction whose id count sets the padded length.
extern const char* const kInstruction;

} // namespace Pid
