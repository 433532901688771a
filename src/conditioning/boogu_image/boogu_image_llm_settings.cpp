/*
 * Supplies the LLM conditioner settings for BooguImage: the architecture, the function that
 * composes the prompt and the sizing of reference images. The composer writes a system text, then
 * a block per reference image if they are used, then the user's prompt and the turn end.
 */
#include "conditioning/boogu_image/boogu_image_llm_settings.h"

#include <string>

namespace BooguImage {

namespace {

// 123 characters
const char* const kBooguGeneration =
    "You are a helpful assistant that generates high-quality images based on user instructions. The instructions are as follows.";
// 304 characters
const char* const kBooguEdit =
    "Describe the key features of the input image (color, shape, size, texture, objects, background), then explain how the user's text instruction should alter or modify the image. Generate a new image that meets the user's requirements while maintaining consistency with the original input where appropriate.";

bool is_blank(const std::string& text) {
    // Empty text counts as blank too, since the search then finds nothing.
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool compose_boogu_image(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    w << LLMPrompt::kSystemOpener;
    // Both conditions are needed: reference images without vision take the text-only branch and
    // get no blocks.
    if (in.vision && in.ref_images > 0) {
        w << kBooguEdit << LLMPrompt::kSystemToUser;
        for (int i = 0; i < static_cast<int>(in.ref_images); ++i) {
            if (!w.plain_block(i)) {
                return false;
            }
        }
    } else {
        // A blank prompt such as " \n" selects the edit text even without images.
        w << (is_blank(in.prompt) ? kBooguEdit : kBooguGeneration) << LLMPrompt::kSystemToUser;
    }
    w.prompt(in.prompt);
    w << LLMPrompt::kTurnEnd;
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_VL);
    s.compose = compose_boogu_image;
    LLMRefImageSizing sizing;
    sizing.pipeline            = "BooguImageEditPipeline";
    // Minimum and maximum are equal, and 147456 is 384 * 384, so the target area is fixed and not
    // a range.
    sizing.min_area            = 147456;
    sizing.min_side            = 384;
    sizing.max_area            = 147456;
    sizing.max_side            = 384;
    sizing.at_least_one_factor = true;
    s.ref_image_sizing         = sizing;
    return s;
}

} // namespace BooguImage
