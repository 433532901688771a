// The configuration of the HiDream O1 network: a Qwen3-VL-type language model
// of fixed widths (nothing is detected from the checkpoint) and the side of
// the diffusion branch's pixel patches. The vision tower's settings are part
// of it; the tower itself runs in the conditioner.
#pragma once

#include <cstdint>

#include "model/te/llm_config.h"

namespace HiDreamO1 {

// Pixels per image-token side of the diffusion branch.
inline constexpr int32_t PATCH_SIZE = 32;

struct HiDreamO1Config {
    LLM::LLMConfig llm_config = standard_llm_config();
    int32_t        patch_size = PATCH_SIZE;

    // The language model's defaults with the HiDream O1 widths and its
    // vision tower settings on top.
    static LLM::LLMConfig standard_llm_config();
};

} // namespace HiDreamO1
