/*
 * Writes chat text around a prompt and notes the offsets and numbers that later steps cut and pad
 * by. compose() resets the recipe and hands the family's function a Writer that refers to it, so
 * pieces land directly in the caller's recipe. Vision blocks all pass through Writer::block, which
 * calls the hook while the text is still growing. A refusal comes back as false and each caller
 * must pass it on.
 */
#include "conditioning/llm_prompt_templates.h"

#include <string>

namespace LLMPrompt {

const char* const kVisionStart = "<|vision_start|>";
const char* const kImagePad    = "<|image_pad|>";
const char* const kVisionEnd   = "<|vision_end|>";

const char* const kUserOpener          = "<|im_start|>user\n";
const char* const kAssistantCloser     = "<|im_end|>\n<|im_start|>assistant\n";
const char* const kEmptyThinkingCloser = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
const char* const kOpenThinkingCloser  = "<|im_end|>\n<|im_start|>assistant\n<think>\n";
const char* const kTurnEnd             = "<|im_end|>\n";
const char* const kSystemOpener        = "<|im_start|>system\n";
const char* const kSystemToUser        = "<|im_end|>\n<|im_start|>user\n";

// 180 characters
const char* const kCaptionSystem =
    "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and background:<|im_end|>\n<|im_start|>user\n";
// 351 characters
const char* const kEditSystem =
    "<|im_start|>system\nDescribe the key features of the input image (color, shape, size, texture, objects, background), then explain how the user's text instruction should alter or modify the image. Generate a new image that meets the user's requirements while maintaining consistency with the original input where appropriate.<|im_end|>\n<|im_start|>user\n";

// The number must equal the id count of its piece, because it becomes the start index of the
// result. Editing a piece without recounting would cut too much or too little.
const FixedStart kCaptionStart{kCaptionSystem, 34};
const FixedStart kEditStart{kEditSystem, 64};

Writer& Writer::operator<<(const std::string& piece) {
    r.text += piece;
    return *this;
}

// Offsets are in bytes. After the 17-byte user opener, the prompt "a cat" gets the range {17, 22}.
// A second call would overwrite the range of the first.
void Writer::prompt(const std::string& p) {
    const int begin = static_cast<int>(r.text.size());
    r.text += p;
    r.emphasis_range = {begin, static_cast<int>(r.text.size())};
}

// The offset is taken before the pad is appended, so text.substr(0, pad_pos) ends right before it.
// The hook already sees after_pad in the text.
bool Writer::block(const std::string& before_pad, const std::string& after_pad, const VisionSlot& slot) {
    r.text += before_pad;
    const size_t pad_pos = r.text.size();
    r.text += std::string(kImagePad) + after_pad;
    return !hook || hook(r.text, pad_pos, slot);
}

bool Writer::plain_block(int image) {
    return block(kVisionStart, kVisionEnd, {VisionSlot::reference_image, image, 0});
}

// Images are indexed from 0 but labelled from 1: label "Picture " with image 0 writes "Picture 1:
// ".
bool Writer::labelled_block(const char* label, int image) {
    return block(label + std::to_string(image + 1) + ": " + kVisionStart, kVisionEnd,
                 {VisionSlot::reference_image, image, 0});
}

void user_turn(const ComposeInputs& inputs, Writer& w, const char* closer) {
    w << kUserOpener;
    w.prompt(inputs.prompt);
    w << closer;
}

bool caption_or_edit_turn(const ComposeInputs& inputs, Writer& w, const char* label) {
    if (inputs.vision && inputs.ref_images > 0) {
        w << kEditStart.piece;
        for (int i = 0; i < static_cast<int>(inputs.ref_images); ++i) {
            if (!w.labelled_block(label, i)) {
                return false;
            }
        }
        // Only the fixed system piece is cut from the result, so the states of the labelled images
        // stay in it.
        w.r.start_index = kEditStart.ids;
    } else {
        w << kCaptionStart.piece;
        w.r.start_index = kCaptionStart.ids;
    }
    w.prompt(inputs.prompt);
    w << kAssistantCloser;
    return true;
}

bool compose(ComposeHook compose, const ComposeInputs& inputs, const VisionBlockHook& hook, Recipe& out) {
    // The reset comes first, so values from an earlier composition cannot survive, even when there
    // is no template.
    out = Recipe();
    if (compose == nullptr) {
        return false;
    }
    Writer w{out, hook};
    return compose(inputs, w);
}

} // namespace LLMPrompt
