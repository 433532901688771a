// The shared LLM conditioner's settings for Ovis Image (of the Flux family):
// the Qwen3 caption opener whose last id stays in the result, padded to 284 ids.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace Flux {

LLMConditionerSettings ovis_image_llm_conditioner_settings(VXVersion version);

} // namespace Flux
