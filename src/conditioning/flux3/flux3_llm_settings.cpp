/*
 * Fills the shared LLM conditioner's settings with a Qwen3-VL user-turn composer, the layers to
 * read and the padding rules.
 */
#include "conditioning/flux3/flux3_llm_settings.h"

namespace Flux3 {

namespace {

bool compose_flux3_image_klein(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    LLMPrompt::user_turn(in, w, LLMPrompt::kAssistantCloser);
    w.r.max_length = 4096; // the target follows the body's length (pad_to_multiple)
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_VL);
    s.compose                  = compose_flux3_image_klein;
    s.output_layers            = {4, 8, 12, 16, 20, 24, 28, 32};
    s.padding_positions_at_one = true;
    // Padding rounds the length up: a body of 81 ids is padded to 160.
    s.pad_to_multiple          = 80;
    return s;
}

} // namespace Flux3
