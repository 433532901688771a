// The shared LLM conditioner's settings for the Qwen Image versions: the
// caption and edit templates with labelled reference pictures (Qwen Image
// and its layered version), and Qwen Image 2.1's own template, image
// preparation and image-slot token types.
#pragma once

#include "conditioning/llm_conditioner.h"

namespace QwenImage {

// The settings of VERSION_QWEN_IMAGE, VERSION_QWEN_IMAGE_LAYERED or VERSION_QWEN_IMAGE_2_1.
LLMConditionerSettings llm_conditioner_settings(VXVersion version);

} // namespace QwenImage
