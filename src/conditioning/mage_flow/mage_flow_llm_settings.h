// The shared LLM conditioner's settings for Mage Flow: the caption and edit
// templates with "Image n: " reference blocks and a 2048-id prompt budget.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace MageFlow {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace MageFlow
