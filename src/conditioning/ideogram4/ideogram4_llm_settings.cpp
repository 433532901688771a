/*
 * Configures the shared LLM conditioner to wrap the prompt as a plain user turn and to take
 * thirteen of the model's layers.
 */
#include "conditioning/ideogram4/ideogram4_llm_settings.h"

namespace Ideogram4 {

namespace {

bool compose_ideogram4(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    LLMPrompt::user_turn(in, w, LLMPrompt::kAssistantCloser);
    // Set after user_turn, so this empty range is what remains.
    w.r.emphasis_range = {0, 0};
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_VL);
    s.compose       = compose_ideogram4;
    s.output_layers = {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 36};
    return s;
}

} // namespace Ideogram4
