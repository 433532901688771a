/*
 * Settles how the shared LLM conditioner writes a LongCat prompt. llm_conditioner_settings hands
 * it compose_longcat as a callback, together with the two fixed openings and the limits for
 * reference images. For each prompt the callback picks one opening, writes the image blocks if
 * there are any, then the prompt and the assistant closer.
 */
#include "conditioning/longcat/longcat_llm_settings.h"

namespace LongCat {

namespace {

// 365 characters
const char* const kLongcatEditSystem =
    "<|im_start|>system\nAs an image editing expert, first analyze the content and attributes of the input image(s). Then, based on the user's editing instructions, clearly and precisely determine how to modify the given image(s), ensuring that only the specified parts are altered and all other aspects remain consistent with the original(s).<|im_end|>\n<|im_start|>user\n";
// 184 characters
const char* const kLongcatCaptionSystem =
    "<|im_start|>system\nAs an image captioning expert, generate a descriptive text prompt based on an image content, suitable for input to a text-to-image model.<|im_end|>\n<|im_start|>user\n";
// The number beside each text becomes start_index in compose_longcat, so whoever edits a text must
// check its number again.
const LLMPrompt::FixedStart kLongcatEditStart{kLongcatEditSystem, 67};
const LLMPrompt::FixedStart kLongcatCaptionStart{kLongcatCaptionSystem, 36};

bool compose_longcat(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    // Both conditions are needed: reference images without vision still get the caption opening
    // and no image blocks.
    if (in.vision && in.ref_images > 0) {
        w << kLongcatEditStart.piece;
        for (int i = 0; i < static_cast<int>(in.ref_images); ++i) {
            if (!w.plain_block(i)) {
                return false;
            }
        }
        w.r.start_index   = kLongcatEditStart.ids;
        w.r.target_length = 579;
    } else {
        w << kLongcatCaptionStart.piece;
        w.r.start_index   = kLongcatCaptionStart.ids;
        w.r.target_length = 548;
    }
    w.prompt(in.prompt);
    w << LLMPrompt::kAssistantCloser;
    w.r.split_quotes = true;
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN2_5_VL);
    s.compose      = compose_longcat;
    s.fixed_starts = {kLongcatEditStart, kLongcatCaptionStart};
    LLMRefImageSizing sizing;
    sizing.pipeline    = "LongCatEditPipeline";
    // The areas are the squares of the sides, 384 · 384 = 147456 and 560 · 560 = 313600, so change
    // them in pairs.
    sizing.min_area    = 147456;
    sizing.min_side    = 384;
    sizing.max_area    = 313600;
    sizing.max_side    = 560;
    s.ref_image_sizing = sizing;
    return s;
}

} // namespace LongCat
