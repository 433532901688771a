// Multimodal prompt preparation for the LLM runner: text parts tokenized,
// inline images resized, normalised and encoded through the vision tower,
// reference images placed at the positions their keys name.

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/tensor/interpolate.h"
#include "model/te/llm_runner.h"

namespace LLM {

namespace {

// The comparison in prepare_prompt is strict, so 200 x 1 passes and 201 x 1 is refused.
constexpr double kMaxAspectRatio = 200.0;

const float kClipMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
const float kClipStd[3]  = {0.26862954f, 0.26130258f, 0.27577711f};

// Gates prepare_prompt together with enable_vision. These are the same architectures
// grids_place_images accepts in the runner, which build_position_ids relies on to place the grids
// collected here; the two sets have to change together.
bool takes_prompt_images(LLMArch arch) {
    return arch == LLMArch::QWEN2_5_VL || arch == LLMArch::QWEN3_VL || arch == LLMArch::QWEN3_5;
}

// The one id of a special token, or -1.
int single_id(Tokenizer& tokenizer, const std::string& text) {
    std::vector<int> ids;
    // A marker the tokenizer splits into several ids gives -1 as well, which makes prepare_prompt
    // refuse the prompt rather than write a broken marker.
    if (!tokenizer.encode(text, ids, nullptr) || ids.size() != 1) {
        return -1;
    }
    return ids[0];
}

} // namespace

std::pair<int32_t, int32_t> LLMRunner::prompt_image_size(LLMArch arch, int32_t factor, int64_t width,
                                                          int64_t height) {
    const bool   windows    = arch == LLMArch::QWEN2_5_VL;
    const double min_pixels = windows ? 3136.0 : 65536.0;
    const double max_pixels = windows ? 12845056.0 : 16777216.0;
    const double f          = factor;
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    // Each side is first rounded to the nearest multiple of factor, and at least one factor. With
    // factor 28, 1000 x 700 on QWEN2_5_VL gives 36 * 28 = 1008 by 25 * 28 = 700, within both
    // limits, so it is returned as is.
    double       sw = std::max(f, std::round(w / f) * f);
    double       sh = std::max(f, std::round(h / f) * f);
    if (sw * sh > max_pixels) {
        // Scaling starts again from the original sides to keep the aspect ratio, and floors so
        // that rounding cannot push the area back over the limit. With factor 32 and the larger
        // limits, 8000 x 6000 has beta about 1.691 and becomes 4704 x 3520.
        const double beta = std::sqrt(w * h / max_pixels);
        sw                = std::max(f, std::floor(w / beta / f) * f);
        sh                = std::max(f, std::floor(h / beta / f) * f);
    } else if (sw * sh < min_pixels) {
        // Here the sides are rounded up so the area reaches the minimum. With factor 32 and a
        // minimum of 65536, 200 x 100 first rounds to 192 x 96, then beta of about 1.81 gives 384
        // x 192.
        const double beta = std::sqrt(min_pixels / (w * h));
        sw                = std::ceil(w * beta / f) * f;
        sh                = std::ceil(h * beta / f) * f;
    }
    return {static_cast<int32_t>(sw), static_cast<int32_t>(sh)};
}

bool LLMRunner::prepare_prompt(int n_threads, Tokenizer& tokenizer, const std::vector<vx::PromptPart>& parts,
                               int max_tokens, PromptTokens& out, const HostImageEmbeds& image_embeds,
                               const std::vector<HostImageEmbeds>& deepstack_image_embeds,
                               const std::vector<ImageGrid>& image_grids) {
    // Cleared before any check, so nothing of an earlier prompt survives a refusal. A failure
    // further down leaves out partly filled.
    out = PromptTokens();
    if (!enable_vision || !takes_prompt_images(config.arch)) {
        LOG_ERROR("%s requires compatible vision weights for inline prompt images", get_desc().c_str());
        return false;
    }
    const int image_pad    = single_id(tokenizer, "<|image_pad|>");
    const int vision_start = single_id(tokenizer, "<|vision_start|>");
    const int vision_end   = single_id(tokenizer, "<|vision_end|>");
    if (image_pad < 0 || vision_start < 0 || vision_end < 0) {
        LOG_ERROR("The LLM tokenizer must encode vision markers as single special tokens");
        return false;
    }
    // One list per reference layer, even if no entry is ever copied into it; add_image compares
    // its own layer count with this size.
    out.deepstack_image_embeds.resize(deepstack_image_embeds.size());
    size_t next_reference = 0;

    // Adds one id at position n_tokens. If the next reference image is keyed to that position, the
    // id is its placeholder: one id is stored, but all the rows are counted. A reference of 64
    // rows at key 5 moves n_tokens from 5 to 69, and the caller's weight gives way to 1.0 for each
    // row.
    auto append = [&](int id, float weight) -> bool {
        if (next_reference < image_embeds.size() && image_embeds[next_reference].first == out.n_tokens) {
            const auto&   reference = image_embeds[next_reference];
            const int64_t rows      = reference.second.dim() < 2 ? 1 : reference.second.shape()[1];
            if (int64_t{max_tokens} - out.n_tokens < rows) {
                LOG_ERROR("Multimodal prompt exceeds the %d-token context", max_tokens);
                return false;
            }
            // Only the next reference is ever compared, so the keys must rise. A key that is
            // stepped over, for instance one inside another image's rows, blocks all later ones
            // and is caught by the final count.
            ++next_reference;
            out.image_embeds.push_back(reference);
            // Deep-stack rows and grids are matched by key, not by list index, so they may be
            // ordered differently from image_embeds.
            for (size_t i = 0; i < deepstack_image_embeds.size(); ++i) {
                for (const auto& entry : deepstack_image_embeds[i]) {
                    if (entry.first == reference.first) {
                        out.deepstack_image_embeds[i].push_back(entry);
                    }
                }
            }
            for (const ImageGrid& grid : image_grids) {
                if (grid.index == reference.first) {
                    out.image_grids.push_back(grid);
                }
            }
            out.tokens.push_back(id);
            out.weights.insert(out.weights.end(), static_cast<size_t>(rows), 1.0f);
            out.n_tokens += static_cast<int32_t>(rows);
            return true;
        }
        if (out.n_tokens >= max_tokens) {
            LOG_ERROR("Multimodal prompt exceeds the %d-token context", max_tokens);
            return false;
        }
        out.tokens.push_back(id);
        out.weights.push_back(weight);
        out.n_tokens += 1;
        return true;
    };

    auto add_image = [&](const vx::PromptPart& part) -> bool {
        if (!append(vision_start, 1.0f)) {
            return false;
        }
        const vx::Tensor<float>* image = part.image.get();
        if (image == nullptr || image->empty() || image->dim() != 4 || image->shape()[2] != 3 ||
            image->shape()[3] != 1) {
            LOG_ERROR("Prompt images must be RGB tensors with one frame");
            return false;
        }
        const int64_t width  = image->shape()[0];
        const int64_t height = image->shape()[1];
        if (static_cast<double>(std::max(width, height)) / static_cast<double>(std::min(width, height)) >
            kMaxAspectRatio) {
            LOG_ERROR("Prompt image aspect ratio exceeds 200");
            return false;
        }
        const int32_t p      = config.vision.patch_size;
        const int32_t factor = p * config.vision.spatial_merge_size;
        const auto [sw, sh]  = prompt_image_size(config.arch, factor, width, height);
        // One row per merged token: 1008 x 700 with factor 28 gives 36 * 25 = 900. The encoder's
        // output is held to this number later.
        const int64_t rows   = int64_t{sw / factor} * (sh / factor);
        // Tested before resizing and encoding, so an oversized prompt does not cost a run of the
        // vision tower. An image that fills the context exactly still fails at its end marker.
        if (rows > int64_t{max_tokens} - out.n_tokens) {
            LOG_ERROR("Prompt images exceed the %d-token context", max_tokens);
            return false;
        }
        if (config.arch == LLMArch::QWEN2_5_VL && !check_window_mask_size(sh / p, sw / p)) {
            return false;
        }
        vx::Tensor<float> resized =
            vx::ops::interpolate(*image, {sw, sh, 3, 1}, vx::ops::InterpolateMode::Bicubic, false, true);
        const size_t plane  = static_cast<size_t>(sw) * static_cast<size_t>(sh);
        float*       values = resized.values().data();
        for (int c = 0; c < 3; ++c) {
            for (size_t i = 0; i < plane; ++i) {
                // Channels are stored as whole planes, channel c starting at c * plane.
                float& v = values[c * plane + i];
                // Bicubic interpolation can overshoot the source range, so values are clamped
                // before they are normalised.
                v        = std::clamp(v, 0.0f, 1.0f);
                // QWEN2_5_VL uses the per-channel mean and deviation; the others map 0..1 to
                // -1..1, so 0.25 becomes -0.5.
                v        = config.arch == LLMArch::QWEN2_5_VL ? (v - kClipMean[c]) / kClipStd[c] : 2.0f * v - 1.0f;
            }
        }
        std::vector<vx::Tensor<float>> outputs = encode_image_outputs(n_threads, resized, false);
        if (outputs.empty() || outputs[0].dim() < 2 || outputs[0].shape()[0] != config.hidden_size ||
            outputs[0].shape()[1] != rows) {
            LOG_ERROR("Prompt image encoder returned an invalid embedding shape");
            return false;
        }
        // Taken before n_tokens grows; embedding, deep-stack rows and grid must all carry this
        // same key.
        const int32_t start = out.n_tokens;
        // Pushed directly instead of through append, which would count one position and could take
        // the pad id for a reference placeholder.
        out.tokens.push_back(image_pad);
        out.weights.insert(out.weights.end(), static_cast<size_t>(rows), 1.0f);
        out.n_tokens += static_cast<int32_t>(rows);
        out.image_embeds.emplace_back(start, std::move(outputs[0]));
        const size_t further = outputs.size() - 1;
        // Without reference layers the first inline image sets the layer count. After that each
        // image must bring the same number, since the lists are kept per layer.
        if (out.deepstack_image_embeds.empty()) {
            out.deepstack_image_embeds.resize(further);
        }
        if (out.deepstack_image_embeds.size() != further) {
            return false;
        }
        for (size_t j = 0; j < further; ++j) {
            out.deepstack_image_embeds[j].emplace_back(start, std::move(outputs[j + 1]));
        }
        // The grid is in patches before merging, height first: 1008 x 700 with patch 14 and merge
        // 2 records 900 rows, 50 and 72.
        out.image_grids.push_back({start, static_cast<int32_t>(rows), sh / p, sw / p});
        return append(vision_end, 1.0f);
    };

    for (const vx::PromptPart& part : parts) {
        if (part.kind == 1) {
            if (!add_image(part)) {
                return false;
            }
            continue;
        }
        // Each text part is tokenized on its own, so no token spans two parts and each id takes
        // the weight of its part.
        std::vector<int> ids;
        if (!tokenizer.encode(part.text, ids, nullptr)) {
            return false;
        }
        for (int id : ids) {
            if (!append(id, part.weight)) {
                return false;
            }
        }
    }
    // Catches references whose key lies past the end of the prompt or was never met as a position
    // of its own.
    if (next_reference != image_embeds.size()) {
        LOG_ERROR("Reference images do not match the tokenized prompt");
        return false;
    }
    return true;
}

} // namespace LLM
