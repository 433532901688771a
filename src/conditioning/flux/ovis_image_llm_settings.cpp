/*
 * Composes the chat text for Ovis Image (opener, space, prompt, closer) and hands the composer to
 * the shared LLM conditioner, together with the opener as a declared fixed start.
 */
#include "conditioning/flux/ovis_image_llm_settings.h"

namespace Flux {

namespace {

// 150 characters
const char* const kOvisOpener =
    "<|im_start|>user\nDescribe the image by detailing the color, quantity, text, shape, size, texture, spatial relationships of the objects and background:";
// The start index keeps the opener's last id in the result.
const LLMPrompt::FixedStart kOvisStart{kOvisOpener, 29};
constexpr int kOvisStartIndex = 28;

bool compose_ovis_image(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    w << kOvisStart.piece;
    // Taken before the space is written, so the emphasis range starts at that space, not at the
    // prompt's first character.
    const int begin = static_cast<int>(w.r.text.size());
    w << " ";
    w.prompt(in.prompt);
    w.r.emphasis_range.first = begin;
    w << LLMPrompt::kEmptyThinkingCloser;
    w.r.start_index   = kOvisStartIndex;
    w.r.target_length = 284;
    return true;
}

} // namespace

LLMConditionerSettings ovis_image_llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3);
    s.compose      = compose_ovis_image;
    s.fixed_starts = {kOvisStart};
    return s;
}

} // namespace Flux
