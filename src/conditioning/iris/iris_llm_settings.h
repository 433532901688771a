// The shared LLM conditioner's settings for Iris-3B: the caption system turn
// counted per call, the assistant opener kept under the cap, 300 rows and
// the text mask as the global conditioning.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace Iris {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace Iris
