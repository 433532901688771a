/*
 * Configures the shared LLM conditioner for a GPT-OSS chat: a fixed opener, the prompt and a fixed
 * closer, with four output layers. The start index belongs to the opener, and the tokenizer has to
 * come from outside.
 */
#include "conditioning/lens/lens_llm_settings.h"

namespace Lens {

namespace {

// 464 characters
const char* const kGptOssOpener =
    "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: 2024-06\nCurrent date: 2026-05-26\n\nReasoning: medium\n\n# Valid channels: analysis, commentary, final. Channel must be included for every message.<|end|><|start|>developer<|message|># Instructions\n\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and background.\n\n<|end|><|start|>user<|message|>";
// 163 characters
const char* const kGptOssCloser =
    "<|end|><|start|>assistant<|channel|>analysis<|message|>Need to generate one image according to the description.<|end|><|start|>assistant<|channel|>final<|message|>";
// The opener's count under the model's own (always external) tokenizer is
// not known here, so the start index is not checked.
constexpr int kLensStartIndex = 97;

bool compose_lens(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    w << kGptOssOpener;
    w.prompt(in.prompt);
    // The closer holds a complete analysis message and then opens the final channel, so the
    // sequence ends where the answer would begin.
    w << kGptOssCloser;
    // The index goes with the exact opener text; an edit to the opener, even to its date line, can
    // change the count.
    w.r.start_index = kLensStartIndex;
    w.r.max_length  = 512;
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::GPT_OSS_20B);
    s.required_tokenizer_message =
        "Lens requires an external GPT-OSS tokenizer.json; pass --tokenizer FILE or set the tokenizer context option";
    s.compose       = compose_lens;
    s.output_layers = {6, 12, 18, 24};
    return s;
}

} // namespace Lens
