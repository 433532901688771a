// The shared LLM conditioner's settings for the Flux.2 family: Flux.2's
// Mistral system prompt with 512 minimum rows, Flux.2 klein's Qwen3 user turn
// padded to 512 ids, and Sefi Image's Qwen3-VL user turn padded to 1024.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace Flux2 {

// The settings of VERSION_FLUX2, VERSION_FLUX2_KLEIN or VERSION_SEFI_IMAGE.
LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace Flux2
