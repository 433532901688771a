/*
 * The compose step writes the prompt alone, with no chat text around it, and returns true in every
 * case.
 */
#include "conditioning/ernie_image/ernie_image_llm_settings.h"

namespace ErnieImage {

namespace {

bool compose_ernie_image(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    w.prompt(in.prompt);
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::MINISTRAL_3_3B);
    s.compose       = compose_ernie_image;
    s.output_layers = {25};
    return s;
}

} // namespace ErnieImage
