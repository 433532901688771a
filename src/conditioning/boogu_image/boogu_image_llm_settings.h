// The shared LLM conditioner's settings for Boogu Image: a system turn that
// asks for generation, or for an edit when reference images come or the
// prompt is blank, and plain reference blocks in the user turn.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace BooguImage {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace BooguImage
