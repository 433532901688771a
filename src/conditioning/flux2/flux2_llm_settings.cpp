/*
 * Selects, by model version, the language model, the hidden layers to read and the function that
 * writes the chat text. Each composer puts the prompt into its template through the writer and
 * sets one length rule on the writer's result; the settings carry that composer to the shared
 * conditioner.
 */
#include "conditioning/flux2/flux2_llm_settings.h"

namespace Flux2 {

namespace {

// 205 characters
const char* const kMistralSystem =
    "[SYSTEM_PROMPT]You are an AI that reasons about image descriptions. You give structured responses focusing on object relationships, object\nattribution and actions without speculation.[/SYSTEM_PROMPT][INST]";

bool compose_flux2(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    // The system text ends with an opening [INST], which the closing tag after the prompt pairs
    // with.
    w << kMistralSystem;
    w.prompt(in.prompt);
    w << "[/INST]";
    w.r.min_rows = 512;
    return true;
}

bool compose_flux2_klein(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    LLMPrompt::user_turn(in, w, LLMPrompt::kEmptyThinkingCloser);
    w.r.target_length = 512;
    return true;
}

bool compose_sefi_image(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    LLMPrompt::user_turn(in, w, LLMPrompt::kAssistantCloser);
    w.r.target_length = 1024;
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    if (version == VERSION_FLUX2) {
        LLMConditionerSettings s(version, LLM::LLMArch::MISTRAL_SMALL_3_2);
        s.compose       = compose_flux2;
        s.output_layers = {10, 20, 30};
        return s;
    }
    if (version == VERSION_FLUX2_KLEIN) {
        LLMConditionerSettings s(version, LLM::LLMArch::QWEN3);
        s.compose       = compose_flux2_klein;
        s.output_layers = {9, 18, 27};
        return s;
    }
    // Reached by every version other than the two tested above.
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_VL); // Sefi Image
    s.compose       = compose_sefi_image;
    s.output_layers = {9, 18, 27};
    return s;
}

} // namespace Flux2
