#include "conditioning/llm_prompt_templates.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/records/condition_records.h"
#include "core/util.h"

namespace LLMPrompt {

const char* const kVisionStart = "<|vision_start|>";
const char* const kImagePad    = "<|image_pad|>";
const char* const kVisionEnd   = "<|vision_end|>";

namespace {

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
// 73 characters
const char* const kQwenImage21System =
    "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n";
// 484 characters
const char* const kVideoSystem =
    "<|im_start|>system\nYou are a helpful assistant. Describe the video by detailing the following aspects:\n1. The main content and theme of the video.\n2. The color, shape, size, texture, quantity, text, and spatial relationships of the objects.\n3. Actions, events, behaviors temporal relationships, physical movement changes of the objects.\n4. background environment, light, style and atmosphere.\n5. camera angles, movements, and transitions used in the video.<|im_end|>\n<|im_start|>user\n";
// 766 characters
const char* const kLingBotSystem =
    "<|im_start|>system\nGiven a user input that may include a text prompt alone, a text prompt with an image reference, or a text prompt with a video reference or a video reference alone, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for video generation. Evaluate the level of detail in the user's input: if it is simple, enrich it by adding specifics about colors, shapes, sizes, textures, lighting, motion dynamics, camera movement, temporal progression, and spatial relationships to create vivid, concrete, and temporally coherent scenes to create vivid and concrete scenes. Please generate only the enhanced description for the prompt below and avoid including any additional commentary or evaluations:<|im_end|>\n<|im_start|>user\n";
// 205 characters
const char* const kMistralSystem =
    "[SYSTEM_PROMPT]You are an AI that reasons about image descriptions. You give structured responses focusing on object relationships, object\nattribution and actions without speculation.[/SYSTEM_PROMPT][INST]";
// 150 characters
const char* const kOvisOpener =
    "<|im_start|>user\nDescribe the image by detailing the color, quantity, text, shape, size, texture, spatial relationships of the objects and background:";
// 123 characters
const char* const kBooguGeneration =
    "You are a helpful assistant that generates high-quality images based on user instructions. The instructions are as follows.";
// 304 characters
const char* const kBooguEdit =
    "Describe the key features of the input image (color, shape, size, texture, objects, background), then explain how the user's text instruction should alter or modify the image. Generate a new image that meets the user's requirements while maintaining consistency with the original input where appropriate.";
// 365 characters
const char* const kLongcatEditSystem =
    "<|im_start|>system\nAs an image editing expert, first analyze the content and attributes of the input image(s). Then, based on the user's editing instructions, clearly and precisely determine how to modify the given image(s), ensuring that only the specified parts are altered and all other aspects remain consistent with the original(s).<|im_end|>\n<|im_start|>user\n";
// 184 characters
const char* const kLongcatCaptionSystem =
    "<|im_start|>system\nAs an image captioning expert, generate a descriptive text prompt based on an image content, suitable for input to a text-to-image model.<|im_end|>\n<|im_start|>user\n";
// 464 characters
const char* const kGptOssOpener =
    "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: 2024-06\nCurrent date: 2026-05-26\n\nReasoning: medium\n\n# Valid channels: analysis, commentary, final. Channel must be included for every message.<|end|><|start|>developer<|message|># Instructions\n\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and background.\n\n<|end|><|start|>user<|message|>";
// 163 characters
const char* const kGptOssCloser =
    "<|end|><|start|>assistant<|channel|>analysis<|message|>Need to generate one image according to the description.<|end|><|start|>assistant<|channel|>final<|message|>";

} // namespace

// 1057 characters
const char* const kPiDInstruction =
    "Given a user prompt, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for image generation. Evaluate the level of detail in the user prompt:\n- If the prompt is simple, focus on adding specifics about colors, shapes, sizes, textures, and spatial relationships to create vivid and concrete scenes.\n- If the prompt is already detailed, refine and enhance the existing details slightly without overcomplicating.\nHere are examples of how to transform or refine prompts:\n- User Prompt: A cat sleeping -> Enhanced: A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm sunny windowsill, surrounded by pots of blooming red flowers.\n- User Prompt: A busy city street -> Enhanced: A bustling city street scene at dusk, featuring glowing street lamps, a diverse crowd of people in colorful clothing, and a double-decker bus passing by towering glass skyscrapers.\nPlease generate only the enhanced description for the prompt below and avoid including any additional commentary or evaluations:\nUser Prompt: ";


namespace {

// Appends pieces to the recipe text and remembers where the prompt went.
struct Writer {
    Recipe& r;
    const VisionBlockHook& hook;

    Writer& operator<<(const std::string& piece) {
        r.text += piece;
        return *this;
    }
    // The prompt; the default emphasis range is its place in the text.
    void prompt(const std::string& p) {
        const int begin = static_cast<int>(r.text.size());
        r.text += p;
        r.emphasis_range = {begin, static_cast<int>(r.text.size())};
    }
    // One vision block whose image pad the hook gets to see.
    bool block(const std::string& before_pad, const std::string& after_pad, const VisionSlot& slot) {
        r.text += before_pad;
        const size_t pad_pos = r.text.size();
        r.text += std::string(kImagePad) + after_pad;
        return !hook || hook(r.text, pad_pos, slot);
    }
    bool plain_block(int image) {
        return block(kVisionStart, kVisionEnd, {VisionSlot::reference_image, image, 0});
    }
    bool labelled_block(const char* label, int image) {
        return block(label + std::to_string(image + 1) + ": " + kVisionStart, kVisionEnd,
                     {VisionSlot::reference_image, image, 0});
    }
};

bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Whether the prompt already names its edit reference: optional white space,
// then "Edit <Picture " digits ">" or "subject_definitions:".
bool names_edit_reference(const std::string& p) {
    const size_t at = p.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos) {
        return false;
    }
    if (p.compare(at, 20, "subject_definitions:") == 0) {
        return true;
    }
    static const std::string edit = "Edit <Picture ";
    if (p.compare(at, edit.size(), edit) != 0) {
        return false;
    }
    size_t i = at + edit.size();
    const size_t digits = i;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
        ++i;
    }
    return i > digits && i < p.size() && p[i] == '>';
}

// Presentation items and reference images of the ZoduRuv-U3 family, then P.
bool compose_zoduruv(VXVersion version, const ComposeInputs& in, Writer& w) {
    const std::string zblock_before = kVisionStart;
    const std::string zblock_after  = kVisionEnd;
    bool placed = false;
    if (in.vision) {
        int pictures = 0, audios = 0, videos = 0;
        if (in.items != nullptr) {
            for (size_t i = 0; i < in.items->size(); ++i) {
                const MiniMaxH3PresentationItem& item = (*in.items)[i];
                if (item.kind == 0) {
                    w << "<Picture " + std::to_string(++pictures) + ">: ";
                    if (!w.block(zblock_before, zblock_after, {VisionSlot::item_image, static_cast<int>(i), 0})) {
                        return false;
                    }
                    placed = true;
                } else if (item.kind == 2) {
                    w << "<Audio " + std::to_string(++audios) + ">: ";
                } else {
                    w << "<Video " + std::to_string(++videos) + ">: ";
                    const size_t frames = item.images.size();
                    for (size_t j = 0; j < frames; j += 2) {
                        w << "<" + video_pair_time(item.timestamps, j, frames) + " seconds>";
                        if (!w.block(zblock_before, zblock_after,
                                     {VisionSlot::item_video, static_cast<int>(i), static_cast<int>(j)})) {
                            return false;
                        }
                        placed = true;
                    }
                }
            }
        }
        for (size_t i = 0; i < in.ref_images; ++i) {
            const std::string n = std::to_string(i + 1);
            w << (version == VERSION_RORORUV_A3_VEDID ? "Picture " + n + ": " : "<Picture " + n + ">: ");
            if (!w.block(zblock_before, zblock_after, {VisionSlot::reference_image, static_cast<int>(i), 0})) {
                return false;
            }
            placed = true;
        }
    }
    std::string p = in.prompt;
    if (version == VERSION_R_E3_RAVAV && placed) {
        p = names_edit_reference(p) ? trim(p) : "Edit <Picture 1>. " + p;
    }
    // The family writes no chat markup: an empty prompt without images (the
    // default negative prompt) is written as a single space, as Qwen Image
    // 2.1 writes its empty prompt, so that it still has a token to encode.
    if (!placed && p.empty()) {
        p = " ";
    }
    w << p;
    w.r.emphasis_range = {0, 0};
    return true;
}

const FixedStart kCaptionStart{kCaptionSystem, 34};
const FixedStart kEditStart{kEditSystem, 64};
const FixedStart kVideoStart{kVideoSystem, 98};
// The Ovis start index keeps the opener's last id in the result.
const FixedStart kOvisStart{kOvisOpener, 29};
constexpr int kOvisStartIndex = 28;
// Lens: the GPT-OSS opener's count under the model's own (always external)
// tokenizer is not known here, so its start index is not checked.
constexpr int kLensStartIndex = 97;
const FixedStart kLongcatEditStart{kLongcatEditSystem, 67};
const FixedStart kLongcatCaptionStart{kLongcatCaptionSystem, 36};

} // namespace

std::vector<FixedStart> fixed_start_pieces(VXVersion version) {
    switch (version) {
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_MAGE_FLOW:
            return {kEditStart, kCaptionStart};
        case VERSION_HUNYUAN_VIDEO:
            return {kVideoStart};
        case VERSION_OVIS_IMAGE:
            return {kOvisStart};
        case VERSION_LONGCAT_IMAGE:
            return {kLongcatEditStart, kLongcatCaptionStart};
        case VERSION_KREA2:
            return {kCaptionStart};
        default:
            return {};
    }
}

std::string video_pair_time(const std::vector<float>& timestamps, size_t j, size_t frames) {
    auto tau = [&](size_t k) { return k < timestamps.size() ? timestamps[k] : static_cast<float>(k) * 0.5f; };
    const size_t second = frames == 0 ? j : std::min(j + 1, frames - 1);
    const float t       = (tau(j) + tau(second)) / 2.0f;
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(t));
    return text;
}

bool has_template(VXVersion version) {
    switch (version) {
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_ZODURUV_U3:
        case VERSION_R_E3_RAVAV:
        case VERSION_RORORUV_A3_VEDID:
        case VERSION_Z_IMAGE:
        case VERSION_Z_IMAGE_L2P:
        case VERSION_BOOGU_IMAGE:
        case VERSION_OVIS_IMAGE:
        case VERSION_ERNIE_IMAGE:
        case VERSION_LENS:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_PID:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_KREA2:
        case VERSION_MAGE_FLOW:
        case VERSION_IRIS_3B:
        case VERSION_FLUX3_IMAGE_KLEIN:
        case VERSION_MOSS_IMAGE:
            return true;
        default:
            return false;
    }
}

bool compose(VXVersion version, const ComposeInputs& in, const VisionBlockHook& hook, Recipe& out) {
    out = Recipe();
    Writer w{out, hook};
    const std::string& p   = in.prompt;
    const bool with_images = in.vision && in.ref_images > 0;
    const int n_images     = static_cast<int>(in.ref_images);

    switch (version) {
        case VERSION_LINGBOT_VIDEO:
            w << kLingBotSystem;
            for (int i = 0; with_images && i < n_images; ++i) {
                if (!w.plain_block(i)) {
                    return false;
                }
            }
            w.prompt(p);
            w << kAssistantCloser;
            out.emphasis_range = {0, 0};
            out.count_piece    = kLingBotSystem;
            out.count_mode     = CountMode::encoded_non_pad;
            out.count_to_start = true;
            return true;

        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_MAGE_FLOW:
            if (with_images) {
                w << kEditStart.piece;
                const char* label = version == VERSION_MAGE_FLOW ? "Image " : "Picture ";
                for (int i = 0; i < n_images; ++i) {
                    if (!w.labelled_block(label, i)) {
                        return false;
                    }
                }
                out.start_index = kEditStart.ids;
            } else {
                w << kCaptionStart.piece;
                out.start_index = kCaptionStart.ids;
            }
            w.prompt(p);
            w << kAssistantCloser;
            if (version == VERSION_MAGE_FLOW) {
                out.max_length = out.start_index + 2048;
            }
            return true;

        case VERSION_QWEN_IMAGE_2_1:
            w << kQwenImage21System << kUserOpener;
            for (int i = 0; with_images && i < n_images; ++i) {
                const std::string before = std::string(i > 0 ? " " : "") + "<image" + std::to_string(i + 1) + ">" +
                                           kVisionStart;
                if (!w.block(before, kVisionEnd, {VisionSlot::reference_image, i, 0})) {
                    return false;
                }
            }
            w.prompt(p.empty() ? " " : p);
            w << kAssistantCloser;
            out.count_piece    = kQwenImage21System;
            out.count_mode     = CountMode::encoded;
            out.count_to_start = true;
            return true;

        case VERSION_HUNYUAN_VIDEO:
            w << kVideoStart.piece;
            w.prompt(p);
            w << kAssistantCloser;
            out.start_index = kVideoStart.ids;
            return true;

        case VERSION_FLUX2:
            w << kMistralSystem;
            w.prompt(p);
            w << "[/INST]";
            out.min_rows = 512;
            return true;

        case VERSION_FLUX2_KLEIN:
            w << kUserOpener;
            w.prompt(p);
            w << kEmptyThinkingCloser;
            out.target_length = 512;
            return true;

        case VERSION_ZODURUV_U3:
        case VERSION_R_E3_RAVAV:
        case VERSION_RORORUV_A3_VEDID:
            return compose_zoduruv(version, in, w);

        case VERSION_Z_IMAGE:
        case VERSION_Z_IMAGE_L2P:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_FLUX3_IMAGE_KLEIN:
            w << kUserOpener;
            w.prompt(p);
            w << kAssistantCloser;
            if (version == VERSION_IDEOGRAM4) {
                out.emphasis_range = {0, 0};
            } else if (version == VERSION_SEFI_IMAGE) {
                out.target_length = 1024;
            } else if (version == VERSION_FLUX3_IMAGE_KLEIN) {
                out.max_length = 4096; // the target follows the body's length (tokenize)
            }
            return true;

        case VERSION_BOOGU_IMAGE:
            w << kSystemOpener;
            if (with_images) {
                w << kBooguEdit << kSystemToUser;
                for (int i = 0; i < n_images; ++i) {
                    if (!w.plain_block(i)) {
                        return false;
                    }
                }
            } else {
                w << (is_blank(p) ? kBooguEdit : kBooguGeneration) << kSystemToUser;
            }
            w.prompt(p);
            w << kTurnEnd;
            return true;

        case VERSION_OVIS_IMAGE: {
            w << kOvisStart.piece;
            const int begin = static_cast<int>(out.text.size());
            w << " ";
            w.prompt(p);
            out.emphasis_range.first = begin;
            w << kEmptyThinkingCloser;
            out.start_index   = kOvisStartIndex;
            out.target_length = 284;
            return true;
        }

        case VERSION_ERNIE_IMAGE:
            w.prompt(p);
            return true;

        case VERSION_LENS:
            w << kGptOssOpener;
            w.prompt(p);
            w << kGptOssCloser;
            out.start_index = kLensStartIndex;
            out.max_length  = 512;
            return true;

        case VERSION_LONGCAT_IMAGE:
            if (with_images) {
                w << kLongcatEditStart.piece;
                for (int i = 0; i < n_images; ++i) {
                    if (!w.plain_block(i)) {
                        return false;
                    }
                }
                out.start_index   = kLongcatEditStart.ids;
                out.target_length = 579;
            } else {
                w << kLongcatCaptionStart.piece;
                out.start_index   = kLongcatCaptionStart.ids;
                out.target_length = 548;
            }
            w.prompt(p);
            w << kAssistantCloser;
            out.split_quotes = true;
            return true;

        case VERSION_PID:
            w << " " << p;
            out.emphasis_range        = {0, static_cast<int>(out.text.size())};
            out.count_piece           = kPiDInstruction;
            out.count_mode            = CountMode::tokenized;
            out.max_length_past_count = 298;
            out.target_past_count     = 298;
            return true;

        case VERSION_KREA2:
            w << kCaptionStart.piece;
            for (int i = 0; with_images && i < n_images; ++i) {
                if (!w.labelled_block("Picture ", i)) {
                    return false;
                }
            }
            w.prompt(p);
            w << kAssistantCloser;
            out.start_index = kCaptionStart.ids;
            return true;

        case VERSION_IRIS_3B:
            w << kCaptionSystem;
            w.prompt(p);
            out.suffix                = kAssistantCloser;
            out.min_rows              = 300;
            out.count_piece           = kCaptionSystem;
            out.count_mode            = CountMode::tokenized;
            out.count_to_start        = true;
            out.max_length_past_count = 300;
            return true;

        case VERSION_MOSS_IMAGE:
            w << kUserOpener;
            w.prompt(p);
            w << kOpenThinkingCloser;
            out.emphasis_range = {0, 0};
            out.max_length     = 4096;
            return true;

        default:
            return false;
    }
}

} // namespace LLMPrompt
