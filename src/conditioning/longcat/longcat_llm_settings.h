// The shared LLM conditioner's settings for Longcat-Image: the caption or edit
// system turn with plain reference blocks, quotes split for emphasis, fixed
// padded lengths.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace LongCat {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace LongCat
