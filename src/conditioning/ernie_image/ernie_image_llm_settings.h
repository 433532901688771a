// The shared LLM conditioner's settings for Ernie Image: the bare prompt
// through the Ministral encoder, hidden layer 25.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace ErnieImage {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace ErnieImage
