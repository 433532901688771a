// The shared LLM conditioner's settings for Lens: the GPT-OSS chat around the
// prompt (its external tokenizer required), four stacked layers, 512 ids.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace Lens {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace Lens
