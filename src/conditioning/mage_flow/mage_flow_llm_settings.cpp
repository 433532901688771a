#include "conditioning/mage_flow/mage_flow_llm_settings.h"

namespace MageFlow {

namespace {

// The edit template with "Image n: " blocks, or the caption template, and
// 2048 ids past the template.
bool compose_mage_flow(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    if (!LLMPrompt::caption_or_edit_turn(in, w, "Image ")) {
        return false;
    }
    w.r.max_length = w.r.start_index + 2048;
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_VL);
    s.compose      = compose_mage_flow;
    s.fixed_starts = {LLMPrompt::kEditStart, LLMPrompt::kCaptionStart};
    LLMRefImageSizing sizing;
    sizing.pipeline    = "MageFlowEditPipeline";
    sizing.max_area    = 147456;
    sizing.max_side    = 384;
    s.ref_image_sizing = sizing;
    return s;
}

} // namespace MageFlow
