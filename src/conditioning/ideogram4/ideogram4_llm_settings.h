// The shared LLM conditioner's settings for Ideogram 4: the Qwen3-VL user turn
// without emphasis, thirteen stacked layers.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace Ideogram4 {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace Ideogram4
