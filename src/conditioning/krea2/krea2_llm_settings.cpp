/*
 * Configures the shared LLM conditioner for a caption template that can carry reference images
 * ahead of the prompt, and sets the size limits for those images.
 */
#include "conditioning/krea2/krea2_llm_settings.h"

namespace Krea2 {

namespace {

bool compose_krea2(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    w << LLMPrompt::kCaptionStart.piece;
    // Without vision the loop writes no blocks; a block that cannot be written fails the whole
    // composition.
    for (int i = 0; in.vision && i < static_cast<int>(in.ref_images); ++i) {
        if (!w.labelled_block("Picture ", i)) {
            return false;
        }
    }
    w.prompt(in.prompt);
    w << LLMPrompt::kAssistantCloser;
    w.r.start_index = LLMPrompt::kCaptionStart.ids;
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_VL);
    s.compose       = compose_krea2;
    s.fixed_starts  = {LLMPrompt::kCaptionStart};
    s.output_layers = {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35};
    LLMRefImageSizing sizing;
    // The areas are the squares of the side limits: 384² = 147456 and 1024² = 1048576.
    sizing.min_area            = 147456;
    sizing.min_side            = 384;
    sizing.max_area            = 1048576;
    sizing.max_side            = 1024;
    sizing.at_least_one_factor = true;
    s.ref_image_sizing         = sizing;
    return s;
}

} // namespace Krea2
