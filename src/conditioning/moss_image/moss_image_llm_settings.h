// The shared LLM conditioner's settings for MOSS-Image: the Qwen3.5 user turn with
// an open thinking block (its official tokenizer required).
#pragma once

#include "conditioning/llm_conditioner.h"

namespace MOSSImage {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace MOSSImage
