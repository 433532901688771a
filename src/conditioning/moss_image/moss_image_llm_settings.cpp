/*
 * Configures the shared LLM conditioner for a Qwen3.5 encoder, with a composer that writes one
 * user turn and cannot fail.
 */
#include "conditioning/moss_image/moss_image_llm_settings.h"

namespace MOSSImage {

namespace {

bool compose_moss_image(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    LLMPrompt::user_turn(in, w, LLMPrompt::kOpenThinkingCloser);
    // Set after `user_turn`, so that the empty range and the limit stand whatever that call wrote.
    w.r.emphasis_range = {0, 0};
    w.r.max_length     = 4096;
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_5);
    s.required_tokenizer_message = "MOSS-Image requires the official Qwen3.5 tokenizer.json; pass --tokenizer FILE "
                                   "or set the tokenizer context option";
    s.compose = compose_moss_image;
    return s;
}

} // namespace MOSSImage
