// The shared LLM conditioner's settings for Flux.3 Image Klein: the Qwen3-VL
// user turn padded to a multiple of 80 ids, eight stacked layers, explicit
// positions with padding at 1.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace Flux3 {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace Flux3
