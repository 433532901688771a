// The shared LLM conditioner's settings for LingBot Video: the prompt-
// enhancing system turn (counted per call) with plain reference blocks, whose
// images are sized in multiples of the vision factor.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace LingBotVideo {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace LingBotVideo
