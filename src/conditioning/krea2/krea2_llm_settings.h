// The shared LLM conditioner's settings for Krea2: the caption template with
// labelled reference pictures, twelve stacked layers.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace Krea2 {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace Krea2
