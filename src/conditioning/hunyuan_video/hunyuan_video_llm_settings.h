// The shared LLM conditioner's settings for Hunyuan Video: the video
// description template, hidden layer 26, and the glyph texts of the prompt's
// quoted passages for the byte-level T5 encoder stored beside the LLM.
#pragma once

#include <string>
#include <vector>

#include "conditioning/llm_conditioner.h"

namespace HunyuanVideo {

LLMConditionerSettings llm_conditioner_settings(VXVersion version);

// The quoted passages of a prompt between ASCII double quotes, then between
// typographic single quotes, then typographic double quotes.
std::vector<std::string> quoted_passages(const std::string& prompt);

} // namespace HunyuanVideo
