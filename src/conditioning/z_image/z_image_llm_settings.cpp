/*
 * Fills the shared LLM conditioner's settings with a composer that writes a single user turn
 * followed by the assistant closer, and with a refusal text for reference images.
 */
#include "conditioning/z_image/z_image_llm_settings.h"

namespace ZImage {

namespace {

bool compose_z_image(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    LLMPrompt::user_turn(in, w, LLMPrompt::kAssistantCloser);
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3);
    s.compose                  = compose_z_image;
    s.output_layers            = {35};
    s.refuses_reference_images = "Z-Image currently does not support reference-image conditioning";
    return s;
}

} // namespace ZImage
