/*
 * Configures the shared LLM conditioner for a prompt-enhancing system text, optional reference
 * images and the prompt, in that order. The start is found by counting the system text instead of
 * using a fixed number, and the images get their own size limits.
 */
#include "conditioning/lingbot_video/lingbot_video_llm_settings.h"

namespace LingBotVideo {

namespace {

// 766 characters
const char* const kLingBotSystem =
    "<|im_start|>system\nGiven a user input that may include a text prompt alone, a text prompt with an image reference, or a text prompt with a video reference or a video reference alone, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for video generation. Evaluate the level of detail in the user's input: if it is simple, enrich it by adding specifics about colors, shapes, sizes, textures, lighting, motion dynamics, camera movement, temporal progression, and spatial relationships to create vivid, concrete, and temporally coherent scenes to create vivid and concrete scenes. Please generate only the enhanced description for the prompt below and avoid including any additional commentary or evaluations:<|im_end|>\n<|im_start|>user\n";

bool compose_lingbot_video(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    w << kLingBotSystem;
    // The image blocks follow the system text and precede the prompt. They are skipped when vision
    // is off, and one failed block makes the composition return false.
    for (int i = 0; in.vision && i < static_cast<int>(in.ref_images); ++i) {
        if (!w.plain_block(i)) {
            return false;
        }
    }
    w.prompt(in.prompt);
    w << LLMPrompt::kAssistantCloser;
    w.r.emphasis_range = {0, 0};
    // This is the piece written first, without the image blocks, so they are not part of the
    // count. A new system text needs no number changed here.
    w.r.count_piece    = kLingBotSystem;
    w.r.count_mode     = LLMPrompt::CountMode::encoded_non_pad;
    w.r.count_to_start = true;
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_VL);
    s.compose = compose_lingbot_video;
    LLMRefImageSizing sizing;
    sizing.pipeline             = "LingBotVideoI2VPipeline";
    sizing.log_label            = "LingBotVideo";
    // The area limits are the squares of the side limits, 2² = 4 and 128² = 16384. They are marked
    // as relative to the factor, so they are not comparable with limits given in pixels.
    sizing.min_area             = 4;
    sizing.min_side             = 2;
    sizing.max_area             = 16384;
    sizing.max_side             = 128;
    sizing.factor_relative      = true;
    sizing.at_least_one_factor  = true;
    sizing.warns_extreme_aspect = true;
    s.ref_image_sizing          = sizing;
    return s;
}

} // namespace LingBotVideo
