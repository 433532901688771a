// The Qwen Image templates, and Qwen Image 2.1's reference images: colour
// over white in -1..1 at sides that are multiples of 32, one token type per
// image slot.
#include "conditioning/qwen_image/qwen_image_llm_settings.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/log.h"

namespace QwenImage {

namespace {

using LLMPrompt::ComposeInputs;
using LLMPrompt::VisionSlot;
using LLMPrompt::Writer;

// 73 characters
const char* const kQwenImage21System =
    "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n";

// The edit template with "Picture n: " blocks, or the caption template.
bool compose_qwen_image(const ComposeInputs& in, Writer& w) {
    return LLMPrompt::caption_or_edit_turn(in, w, "Picture ");
}

// The system turn counted per call, "<imageN>" blocks, and an empty prompt
// written as a single space.
bool compose_qwen_image_21(const ComposeInputs& in, Writer& w) {
    // Everything up to the end of the system turn must match `count_piece` below, which is why
    // both use the same constant.
    w << kQwenImage21System << LLMPrompt::kUserOpener;
    for (int i = 0; in.vision && i < static_cast<int>(in.ref_images); ++i) {
        // From the second image on, a space separates the label from the block before it:
        // "<image1>", then " <image2>".
        const std::string before =
            std::string(i > 0 ? " " : "") + "<image" + std::to_string(i + 1) + ">" + LLMPrompt::kVisionStart;
        if (!w.block(before, LLMPrompt::kVisionEnd, {VisionSlot::reference_image, i, 0})) {
            return false;
        }
    }
    w.prompt(in.prompt.empty() ? " " : in.prompt);
    w << LLMPrompt::kAssistantCloser;
    // The start is derived from the ids of the system turn instead of a fixed number, as the older
    // template's `fixed_starts` are.
    w.r.count_piece    = kQwenImage21System;
    w.r.count_mode     = LLMPrompt::CountMode::encoded;
    w.r.count_to_start = true;
    return true;
}

// Colour over a white background, mapped to -1..1: [w, h, 3, 1].
vx::Tensor<float> qwen21_image(const vx::Tensor<float>& image) {
    const int64_t w = image.shape()[0], h = image.shape()[1], c = image.shape()[2];
    const int64_t plane = w * h;
    vx::Tensor<float> out({w, h, 3, 1});
    const float* in = image.values().data();
    float* dst      = out.values().data();
    for (int64_t ch = 0; ch < 3; ++ch) {
        // Missing colour channels repeat the last one, so a single-channel image fills all three
        // planes with the same values.
        const int64_t src = std::min<int64_t>(ch, c - 1);
        for (int64_t i = 0; i < plane; ++i) {
            const float v = in[src * plane + i];
            const float a = c == 4 ? in[3 * plane + i] : 1.0f;
            // This is v * a + (1 - a), white showing through by 1 - a, then doubled less 1. With v
            // = 0.5 and a = 0.5 the blend is 0.75 and the result 0.5. Without alpha, a is 1 and
            // only the mapping to -1..1 remains.
            dst[ch * plane + i] = std::fma(std::fma(v, a, 1.0f) - a, 2.0f, -1.0f);
        }
    }
    return out;
}

bool encode_qwen21_block(LLMEmbedder& cond, int n_threads, const LLMVisionInputs& inputs, const VisionSlot& slot,
                         LLMVisionBlock& out) {
    const vx::Tensor<float>& image = inputs.ref_images[slot.index];
    const int64_t w = image.shape()[0], h = image.shape()[1];
    // The image is not resized here, so sides that do not fit are refused rather than rounded.
    if (w % 32 != 0 || h % 32 != 0) {
        LOG_ERROR("Qwen Image 2.1 reference dimensions must be multiples of 32");
        return false;
    }
    out.outputs = cond.llm_->encode_image_outputs(n_threads, qwen21_image(image), false);
    if (out.outputs.empty()) {
        return false;
    }
    const int patch = cond.llm_->config.vision.patch_size;
    // Height and width in patches: with a patch size of 16, an image 448 wide and 320 high would
    // give a grid 20 high and 28 wide.
    out.grid_h      = static_cast<int>(h / patch);
    out.grid_w      = static_cast<int>(w / patch);
    return true;
}

// Text positions 0, the k-th placed image's rows k.
bool qwen21_token_types(const LLM::HostImageEmbeds& placed, int start_index, int64_t rows,
                        vx::Tensor<int>& token_types) {
    token_types = vx::Tensor<int>({rows});
    int k       = 0;
    for (const auto& [p, embed] : placed) {
        ++k;
        // Image positions count from the start of the whole prompt, while the rows begin at
        // `start_index`. With p = 40, a start of 30 and 16 image rows, rows 10 to 25 receive k.
        const int64_t s = static_cast<int64_t>(p) - start_index;
        const int64_t r = llm_rows_of(embed);
        // Checked before the fill, which would otherwise write outside the tensor.
        if (s < 0 || s + r > rows) {
            LOG_ERROR("Qwen Image 2.1 image slots exceed the encoded prompt");
            return false;
        }
        std::fill_n(token_types.values().begin() + s, r, k);
    }
    return true;
}

} // namespace

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    // This version has its own encoder, composer and vision handling; the others share the
    // Qwen2.5-VL settings below.
    if (version == VERSION_QWEN_IMAGE_2_1) {
        LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_VL);
        s.compose                      = compose_qwen_image_21;
        s.reads_last_layer             = true;
        s.reference_images_need_vision =
            "Qwen Image 2.1 editing requires Qwen3-VL vision weights; provide --llm_vision or a combined encoder";
        s.encode_vision_block = encode_qwen21_block;
        s.token_types         = qwen21_token_types;
        return s;
    }
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN2_5_VL);
    s.compose      = compose_qwen_image;
    s.fixed_starts = {LLMPrompt::kEditStart, LLMPrompt::kCaptionStart};
    LLMRefImageSizing sizing;
    sizing.pipeline    = "QwenImageEditPlusPipeline";
    // The areas are the squares of the sides: 384 * 384 = 147456 and 560 * 560 = 313600. A change
    // to one calls for the other.
    sizing.min_area    = 147456;
    sizing.min_side    = 384;
    sizing.max_area    = 313600;
    sizing.max_side    = 560;
    s.ref_image_sizing = sizing;
    return s;
}

} // namespace QwenImage
