#include "conditioning/mage_flow/mage_flow_llm_settings.h"

namespace MageFlow {

namespace {

bool compose_mage_flow(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    if (in.vision && in.ref_images > 0) {
        w << LLMPrompt::kEditStart.piece;
        for (int i = 0; i < static_cast<int>(in.ref_images); ++i) {
            if (!w.labelled_block("Image ", i)) {
                return false;
            }
        }
        w.r.start_index = LLMPrompt::kEditStart.ids;
    } else {
        w << LLMPrompt::kCaptionStart.piece;
        w.r.start_index = LLMPrompt::kCaptionStart.ids;
    }
    w.prompt(in.prompt);
    w << LLMPrompt::kAssistantCloser;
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
