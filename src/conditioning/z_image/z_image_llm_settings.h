// The shared LLM conditioner's settings for Z-Image and Z-Image L2P: the
// Qwen3 user turn, hidden layer 35, no reference images.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace ZImage {

// The settings of VERSION_Z_IMAGE or VERSION_Z_IMAGE_L2P.
LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace ZImage
