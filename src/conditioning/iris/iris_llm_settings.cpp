/*
 * Configures the shared LLM conditioner with a caption system text followed by the prompt, and
 * twelve output layers.
 */
#include "conditioning/iris/iris_llm_settings.h"

namespace Iris {

namespace {

bool compose_iris(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    w << LLMPrompt::kCaptionSystem;
    w.prompt(in.prompt);
    // The closer is handed over separately instead of being written after the prompt.
    w.r.suffix                = LLMPrompt::kAssistantCloser;
    w.r.min_rows              = 300;
    // Must be the same piece that was written first, or the counted start would not match the
    // text.
    w.r.count_piece           = LLMPrompt::kCaptionSystem;
    w.r.count_mode            = LLMPrompt::CountMode::tokenized;
    w.r.count_to_start        = true;
    w.r.max_length_past_count = 300;
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_VL);
    s.compose             = compose_iris;
    s.output_layers       = {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35};
    s.text_mask_as_global = true;
    return s;
}

} // namespace Iris
