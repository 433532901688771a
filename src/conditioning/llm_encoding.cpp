// The conditioning call of the LLM conditioner: the version's template is
// composed while reference images and presentation items go through the
// vision tower, the prompt runs through the LLM with the version's hidden
// layers, the template positions are cut, and the side outputs of some
// versions (text mask, image slot ids, glyph-text states) are filled.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "conditioning/llm_conditioner.h"
#include "core/log.h"
#include "core/media/image_conversion.h"
#include "core/records/condition_records.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "registry/model_registry.h"
#include "tokenizers/tokenizer.h"

namespace {

constexpr int kQwenPad = 151643;

int64_t rows_of(const vx::Tensor<float>& t) { return t.dim() < 2 ? (t.empty() ? 0 : 1) : t.shape()[1]; }

bool zoduruv_family(VXVersion version) {
    return in_zoduruv_u3_group(version);
}

// Reference-image sizing of the versions that resize reference images themselves.
struct RefImageRule {
    const char* pipeline; // info line before the images, or null
    int min_area, min_side, max_area, max_side; // in pixels (area) or pixels of a side; f-relative below
    bool f_relative;      // LingBot Video: 4·f² / 2·f and 16384·f² / 128·f
    bool clamp_to_f;      // pre-set size at least one factor
};

bool generic_ref_rule(VXVersion version, RefImageRule& rule) {
    switch (version) {
        case VERSION_LINGBOT_VIDEO:
            rule = {"LingBotVideoI2VPipeline", 4, 2, 16384, 128, true, true};
            return true;
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
            rule = {"QwenImageEditPlusPipeline", 147456, 384, 313600, 560, false, false};
            return true;
        case VERSION_MAGE_FLOW:
            rule = {"MageFlowEditPipeline", -1, -1, 147456, 384, false, false};
            return true;
        case VERSION_BOOGU_IMAGE:
            rule = {"BooguImageEditPipeline", 147456, 384, 147456, 384, false, true};
            return true;
        case VERSION_LONGCAT_IMAGE:
            rule = {"LongCatEditPipeline", 147456, 384, 313600, 560, false, false};
            return true;
        case VERSION_KREA2:
            rule = {nullptr, 147456, 384, 1048576, 1024, false, true};
            return true;
        default:
            return false;
    }
}

// Whether a request's image can go to the vision tower: [W, H, C, 1] with
// positive sides, and three channels where the CLIP preparation reads it.
bool image_fits(const vx::Tensor<float>& image, bool colour) {
    const auto& s = image.shape();
    return image.dim() == 4 && !image.empty() && s[0] >= 1 && s[1] >= 1 && s[3] == 1 &&
           (!colour || s[2] == 3 || s[2] == 4);
}

// The colour channels of an RGB or RGBA image: the alpha plane is dropped.
vx::Tensor<float> colours(const vx::Tensor<float>& image) {
    return image.shape()[2] == 3 ? image : vx::ops::slice(image, 2, 0, 3);
}

// [w, h, C, 1] -> [w, h, 1, C, 1]
vx::Tensor<float> as_frame(vx::Tensor<float> image) {
    const auto& s = image.shape();
    return image.reshape({s[0], s[1], 1, s[2], 1});
}

// Colour over a white background, mapped to -1..1: [w, h, 3, 1].
vx::Tensor<float> qwen21_image(const vx::Tensor<float>& image) {
    const int64_t w = image.shape()[0], h = image.shape()[1], c = image.shape()[2];
    const int64_t plane = w * h;
    vx::Tensor<float> out({w, h, 3, 1});
    const float* in = image.values().data();
    float* dst      = out.values().data();
    for (int64_t ch = 0; ch < 3; ++ch) {
        const int64_t src = std::min<int64_t>(ch, c - 1);
        for (int64_t i = 0; i < plane; ++i) {
            const float v = in[src * plane + i];
            const float a = c == 4 ? in[3 * plane + i] : 1.0f;
            dst[ch * plane + i] = std::fma(std::fma(v, a, 1.0f) - a, 2.0f, -1.0f);
        }
    }
    return out;
}

} // namespace

vx::Tensor<float> llm_attention_mask(const std::vector<float>& mask) {
    const int64_t m = static_cast<int64_t>(mask.size());
    if (m == 0) {
        return {};
    }
    const float v = -std::numeric_limits<float>::max() / 4.0f;
    vx::Tensor<float> out({m, m});
    float* values = out.values().data();
    for (int64_t q = 0; q < m; ++q) {
        float* row = values + q * m;
        for (int64_t k = 0; k < m; ++k) {
            const float padding = mask[k] == 0.0f ? v : 0.0f;
            row[k]              = k > q ? padding + v : padding;
        }
    }
    return out;
}

int LLMEmbedder::count_ids(const LLMPrompt::Recipe& recipe) {
    std::vector<int> ids;
    switch (recipe.count_mode) {
        case LLMPrompt::CountMode::none:
            return 0;
        case LLMPrompt::CountMode::encoded:
        case LLMPrompt::CountMode::encoded_non_pad:
            if (!tokenizer_->encode(recipe.count_piece, ids, nullptr)) {
                return -1;
            }
            if (recipe.count_mode == LLMPrompt::CountMode::encoded_non_pad) {
                return static_cast<int>(std::count_if(ids.begin(), ids.end(), [](int id) { return id != kQwenPad; }));
            }
            return static_cast<int>(ids.size());
        case LLMPrompt::CountMode::tokenized:
            ids = std::get<0>(tokenize(recipe.count_piece, {0, 0}, 0, LLMPrompt::kUnboundLength, false, "", {}));
            return ids.empty() ? -1 : static_cast<int>(ids.size());
    }
    return -1;
}

vx::Tensor<float> LLMEmbedder::encode_prompt(int n_threads, std::string text, EmphasisRange range, int target_length,
                                             int min_rows, const LLM::HostImageEmbeds& images,
                                             const std::set<int>& output_layers, int start_index, bool split_quotes,
                                             int max_length, const std::vector<LLM::HostImageEmbeds>& deepstack_images,
                                             const std::vector<LLM::ImageGrid>& image_grids,
                                             const std::string& suffix, vx::Tensor<float>* text_mask,
                                             const vx::PromptInputTemplate* prompt_template,
                                             LLM::PromptTokens* prompt_tokens) {
    std::vector<int> ids;
    std::vector<float> weights, mask;
    LLM::PromptTokens prepared;
    const LLM::HostImageEmbeds* run_images                  = &images;
    const std::vector<LLM::HostImageEmbeds>* run_deepstack = &deepstack_images;
    const std::vector<LLM::ImageGrid>* run_grids           = &image_grids;
    if (prompt_template != nullptr) {
        if (!prepare_prompt_tokens(n_threads, *prompt_template, text, range, target_length, max_length, split_quotes,
                                   suffix, images, deepstack_images, image_grids, prepared)) {
            return {};
        }
        ids           = prepared.tokens;
        weights       = prepared.weights;
        mask          = prepared.attention_mask;
        run_images    = &prepared.image_embeds;
        run_deepstack = &prepared.deepstack_image_embeds;
        run_grids     = &prepared.image_grids;
    } else {
        std::tie(ids, weights, mask) =
            tokenize(std::move(text), range, static_cast<size_t>(std::max(target_length, 0)),
                     static_cast<size_t>(std::max(max_length, 0)), split_quotes, suffix, images);
    }
    if (ids.empty()) {
        return {};
    }
    const int64_t n_ids = static_cast<int64_t>(ids.size());
    const vx::Tensor<int> input_ids({n_ids}, std::move(ids));

    const int64_t m                  = static_cast<int64_t>(mask.size());
    const vx::Tensor<float> attention_mask = llm_attention_mask(mask); // [m, m]

    vx::Tensor<int> positions;
    if (version_ == VERSION_FLUX3_IMAGE_KLEIN && m > 0) {
        std::vector<int32_t> pos;
        if (prompt_template != nullptr) {
            pos = LLM::LLMRunner::build_position_ids(llm_->config, m, *run_grids);
        }
        if (static_cast<int64_t>(pos.size()) != 4 * m) {
            pos.resize(static_cast<size_t>(4 * m));
            for (int64_t a = 0; a < 4; ++a) {
                for (int64_t i = 0; i < m; ++i) {
                    pos[a * m + i] = static_cast<int32_t>(i);
                }
            }
        }
        for (int64_t a = 0; a < 4; ++a) {
            for (int64_t i = 0; i < m; ++i) {
                if (mask[i] == 0.0f) {
                    pos[a * m + i] = 1;
                }
            }
        }
        positions = vx::Tensor<int>({4 * m}, std::move(pos));
    }

    vx::Tensor<float> hidden = llm_->compute(n_threads, input_ids, attention_mask, *run_images, output_layers, false,
                                             false, *run_deepstack, *run_grids, positions); // [width, m]
    if (hidden.empty()) {
        LOG_ERROR("LLM prompt encoding failed");
        return {};
    }
    if (connector_) {
        hidden = connector_->compute(n_threads, hidden); // [5120, m]
        if (hidden.empty()) {
            return {};
        }
    }
    hidden = apply_token_weights(std::move(hidden), weights);

    const int64_t rows = rows_of(hidden);
    if (rows <= start_index) {
        LOG_ERROR("the encoded prompt has %lld positions, not more than the %d of its template",
                  static_cast<long long>(rows), start_index);
        return {};
    }
    vx::Tensor<float> result = vx::ops::slice(hidden, 1, start_index, rows); // [width, rows - start]
    if (min_rows >= 1 && rows - start_index < min_rows) {
        const vx::Tensor<float> zeros({result.shape()[0], min_rows - (rows - start_index)});
        result = vx::ops::concat(result, zeros, 1); // [width, min_rows]
    }
    if (text_mask != nullptr) {
        const int64_t result_rows = rows_of(result);
        *text_mask                = vx::Tensor<float>({result_rows});
        for (int64_t i = 0; start_index + i < m && i < result_rows; ++i) {
            text_mask->values()[i] = mask[start_index + i];
        }
    }
    if (prompt_template != nullptr && prompt_tokens != nullptr) {
        *prompt_tokens = std::move(prepared);
    }
    return result;
}

VXCondition LLMEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params_in) {
    const ConditionerParams params = params_in;
    std::unique_ptr<vx::PromptInputTemplate> prompt_template;
    std::string prompt = params.text;
    if (params.prompt_parts != nullptr) {
        if (!supports_prompt_images()) {
            LOG_ERROR("This conditioner does not support inline prompt images");
            return {};
        }
        try {
            prompt_template = std::make_unique<vx::PromptInputTemplate>(params.prompt_parts);
        } catch (const std::exception& e) {
            LOG_ERROR("%s", e.what());
            return {};
        }
        prompt = prompt_template->text;
    }

    const int64_t t0 = ggml_time_ms();
    if (!LLMPrompt::has_template(version_)) {
        GGML_ABORT("unknown version %d", static_cast<int>(version_));
    }

    const std::vector<vx::Tensor<float>> no_images;
    const std::vector<vx::Tensor<float>>& ref_images =
        params.ref_images != nullptr ? *params.ref_images : no_images;
    const bool vision = llm_->enable_vision;
    const RefImageParams& ref = params.ref_image_params;

    if ((version_ == VERSION_Z_IMAGE || version_ == VERSION_Z_IMAGE_L2P) && !ref_images.empty()) {
        LOG_ERROR("Z-Image currently does not support reference-image conditioning");
        return {};
    }
    if (version_ == VERSION_QWEN_IMAGE_2_1 && !ref_images.empty() && !vision) {
        LOG_ERROR("Qwen Image 2.1 editing requires Qwen3-VL vision weights; provide --llm_vision or a combined "
                  "encoder");
        return {};
    }
    const std::vector<MiniMaxH3PresentationItem>* items =
        zoduruv_family(version_) && vision ? params.presentation_items : nullptr;
    if (items != nullptr) {
        // The item lists come with the request: a broken one is refused here.
        for (size_t i = 0; i < items->size(); ++i) {
            const MiniMaxH3PresentationItem& item = (*items)[i];
            if (item.kind == 0 && item.images.size() != 1) {
                LOG_ERROR("presentation image item %zu holds %zu frames instead of one", i, item.images.size());
                return {};
            }
            if (item.kind != 0 && item.kind != 2 && item.images.empty()) {
                LOG_ERROR("presentation video item %zu holds no frames", i);
                return {};
            }
        }
    }

    RefImageRule rule{};
    const bool generic = generic_ref_rule(version_, rule);
    const bool encodes_refs =
        vision && (generic || version_ == VERSION_QWEN_IMAGE_2_1 || zoduruv_family(version_));
    for (size_t i = 0; encodes_refs && i < ref_images.size(); ++i) {
        if (!image_fits(ref_images[i], generic)) {
            LOG_ERROR("reference image %zu must be [width, height, %s, 1] with positive sides", i,
                      generic ? "3 or 4" : "channels");
            return {};
        }
    }
    for (size_t i = 0; items != nullptr && i < items->size(); ++i) {
        for (const vx::Tensor<float>& frame : (*items)[i].images) {
            if ((*items)[i].kind != 2 && !image_fits(frame, false)) {
                LOG_ERROR("presentation item %zu holds a frame that is not [width, height, channels, 1]", i);
                return {};
            }
        }
    }

    LLM::HostImageEmbeds images;
    std::vector<LLM::HostImageEmbeds> deepstack;
    std::vector<LLM::ImageGrid> grids;
    const LLM::LLMVisionConfig& vc = llm_->config.vision;
    const int factor               = vc.patch_size * vc.spatial_merge_size;

    if (generic && vision && !ref_images.empty() && rule.pipeline != nullptr) {
        LOG_INFO("%s", rule.pipeline);
    }

    // Encodes the image of one written vision block and records where it goes.
    auto on_block = [&](const std::string& text, size_t pad_pos, const LLMPrompt::VisionSlot& slot) -> bool {
        if (generic) {
            const vx::Tensor<float>& image = ref_images[slot.index];
            const int h = static_cast<int>(image.shape()[1]), w = static_cast<int>(image.shape()[0]);
            int out_h = factor * static_cast<int>(std::round(static_cast<double>(h) / factor));
            int out_w = factor * static_cast<int>(std::round(static_cast<double>(w) / factor));
            if (rule.clamp_to_f) {
                out_h = std::max(out_h, factor);
                out_w = std::max(out_w, factor);
            }
            if (version_ == VERSION_LINGBOT_VIDEO && std::max(w, h) > 200LL * std::min(w, h)) {
                LOG_WARN("LingBotVideo image aspect ratio is very large: %dx%d", w, h);
            }
            const bool area = ref.vlm_resize_mode == RefImageResizeMode::AREA;
            int min_default = area ? rule.min_area : rule.min_side;
            int max_default = area ? rule.max_area : rule.max_side;
            if (rule.f_relative) {
                min_default = area ? min_default * factor * factor : min_default * factor;
                max_default = area ? max_default * factor * factor : max_default * factor;
            }
            const int min_size = ref.vlm_min_size >= 1 ? ref.vlm_min_size : min_default;
            const int max_size = ref.vlm_max_size >= 1 ? ref.vlm_max_size : max_default;
            resize_image_dims(h, w, out_h, out_w, factor, min_size, max_size, ref.vlm_resize_mode);
            if (version_ == VERSION_LINGBOT_VIDEO) {
                LOG_VERBOSE("resize LingBotVideo ref image %d from %dx%d to %dx%d", slot.index, h, w, out_h, out_w);
            } else {
                LOG_VERBOSE("resize conditioner ref image %d from %dx%d to %dx%d", slot.index, h, w, out_h, out_w);
            }
            vx::Tensor<float> embed = llm_->encode_image(n_threads, clip_preprocess(colours(image), out_w, out_h), false);
            if (embed.empty()) {
                return false;
            }
            std::vector<int> ids;
            if (!tokenizer_->encode(text.substr(0, pad_pos), ids, nullptr)) {
                return false;
            }
            int64_t position = static_cast<int64_t>(ids.size());
            for (const auto& entry : images) {
                position += rows_of(entry.second) - 1;
            }
            images.emplace_back(static_cast<int>(position), std::move(embed));
            return true;
        }

        std::vector<vx::Tensor<float>> outputs;
        int grid_h = 0, grid_w = 0;
        if (version_ == VERSION_QWEN_IMAGE_2_1) {
            const vx::Tensor<float>& image = ref_images[slot.index];
            const int64_t w = image.shape()[0], h = image.shape()[1];
            if (w % 32 != 0 || h % 32 != 0) {
                LOG_ERROR("Qwen Image 2.1 reference dimensions must be multiples of 32");
                return false;
            }
            outputs = llm_->encode_image_outputs(n_threads, qwen21_image(image), false);
            if (outputs.empty()) {
                return false;
            }
            grid_h = static_cast<int>(h / vc.patch_size);
            grid_w = static_cast<int>(w / vc.patch_size);
        } else { // the ZoduRuv-U3 family
            vx::Tensor<float> first;
            if (slot.kind == LLMPrompt::VisionSlot::item_video) {
                const std::vector<vx::Tensor<float>>& frames = (*items)[slot.index].images;
                first                    = zoduruv_prepare_image(frames[slot.frame], factor);
                vx::Tensor<float> second =
                    zoduruv_prepare_image(frames[std::min<size_t>(slot.frame + 1, frames.size() - 1)], factor);
                if (second.shape()[0] != first.shape()[0] || second.shape()[1] != first.shape()[1]) {
                    std::vector<int64_t> shape = second.shape();
                    shape[0]                   = first.shape()[0];
                    shape[1]                   = first.shape()[1];
                    second = vx::ops::interpolate(second, shape, vx::ops::InterpolateMode::Nearest, false, false);
                }
                const vx::Tensor<float> pair = vx::ops::concat(as_frame(first), as_frame(second), 2); // [w, h, 2, C, 1]
                outputs = llm_->encode_video_block_outputs(n_threads, pair, false);
            } else {
                const vx::Tensor<float>& image = slot.kind == LLMPrompt::VisionSlot::item_image
                                                     ? (*items)[slot.index].images[0]
                                                     : ref_images[slot.index];
                first   = zoduruv_prepare_image(image, factor);
                outputs = llm_->encode_image_outputs(n_threads, first, false);
            }
            if (outputs.size() != 4) {
                LOG_ERROR("the vision tower gave %zu outputs for a ZoduRuv-U3 vision block, expected 4",
                          outputs.size());
                return false;
            }
            grid_h = static_cast<int>(first.shape()[1] / vc.patch_size);
            grid_w = static_cast<int>(first.shape()[0] / vc.patch_size);
        }
        size_t pos = pad_pos;
        return expand_vision_marker(text, pos, std::move(outputs), grid_h, grid_w, images, deepstack, grids,
                                    INT_MAX);
    };

    LLMPrompt::Recipe recipe;
    const LLMPrompt::ComposeInputs inputs{prompt, vision, ref_images.size(), items};
    if (!LLMPrompt::compose(version_, inputs, on_block, recipe)) {
        return {};
    }
    if (recipe.count_mode != LLMPrompt::CountMode::none) {
        const int c = count_ids(recipe);
        if (c < 0) {
            return {};
        }
        if (recipe.count_to_start) {
            recipe.start_index = c;
        }
        if (recipe.max_length_past_count > 0) {
            recipe.max_length = c + recipe.max_length_past_count;
        }
        if (recipe.target_past_count > 0) {
            recipe.target_length = c + recipe.target_past_count;
        }
        if (version_ == VERSION_LINGBOT_VIDEO) {
            LOG_VERBOSE("prompt_template_encode_start_idx %d", c);
        }
    }

    if (version_ == VERSION_PID) {
        vx::Tensor<float> hidden =
            encode_prompt(n_threads, recipe.text, recipe.emphasis_range, recipe.target_length, 0, {}, {}, 0, false,
                          recipe.max_length, {}, {}, "", nullptr, nullptr, nullptr);
        if (hidden.empty()) {
            return {};
        }
        const int64_t rows = rows_of(hidden);
        if (rows > 300) {
            hidden = vx::ops::concat(vx::ops::slice(hidden, 1, 0, 1), vx::ops::slice(hidden, 1, rows - 299, rows), 1);
        }
        LOG_VERBOSE("computing condition graph completed, taking %lld ms",
                    static_cast<long long>(ggml_time_ms() - t0));
        VXCondition result;
        result.c_context = std::move(hidden);
        return result;
    }

    vx::Tensor<float> text_mask;
    LLM::PromptTokens prompt_tokens;
    vx::Tensor<float> hidden =
        encode_prompt(n_threads, recipe.text, recipe.emphasis_range, recipe.target_length, recipe.min_rows, images,
                      llm_output_layers(version_, llm_->config.num_layers, connector_ != nullptr),
                      recipe.start_index, recipe.split_quotes, recipe.max_length, deepstack, grids, recipe.suffix,
                      version_ == VERSION_IRIS_3B ? &text_mask : nullptr, prompt_template.get(), &prompt_tokens);
    if (hidden.empty()) {
        return {};
    }

    VXCondition result;
    if (version_ == VERSION_HUNYUAN_VIDEO && t5_) {
        const std::vector<std::string> passages = quoted_passages(prompt);
        if (!passages.empty()) {
            std::string glyph;
            for (const std::string& passage : passages) {
                glyph += "Text \"" + passage + "\". ";
            }
            std::vector<int> ids;
            for (unsigned char byte : glyph) {
                ids.push_back(static_cast<int>(byte) + 3);
            }
            ids.push_back(1);
            const int64_t n = static_cast<int64_t>(ids.size());
            vx::Tensor<float> glyph_states = t5_->compute(n_threads, vx::Tensor<int>({n}, std::move(ids)), {}, false);
            if (glyph_states.empty()) {
                return {};
            }
            result.extra_hidden_states.push_back(std::move(glyph_states));
        }
    }

    const int64_t R                          = rows_of(hidden);
    const LLM::HostImageEmbeds& placed_images = prompt_template ? prompt_tokens.image_embeds : images;
    LOG_VERBOSE("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));

    if (version_ == VERSION_QWEN_IMAGE_2_1) {
        result.token_types = vx::Tensor<int>({R});
        int k              = 0;
        for (const auto& [p, embed] : placed_images) {
            ++k;
            const int64_t s = static_cast<int64_t>(p) - recipe.start_index;
            const int64_t r = rows_of(embed);
            if (s < 0 || s + r > R) {
                LOG_ERROR("Qwen Image 2.1 image slots exceed the encoded prompt");
                return {};
            }
            std::fill_n(result.token_types.values().begin() + s, r, k);
        }
    } else if (zoduruv_family(version_)) {
        result.token_types = vx::Tensor<int>({R}, std::vector<int>(static_cast<size_t>(R), 1));
        for (const auto& [p, embed] : placed_images) {
            const int64_t begin = std::max<int64_t>(p - 1, 0);
            const int64_t end   = std::min<int64_t>(p + rows_of(embed) + 1, R);
            for (int64_t i = begin; i < end; ++i) {
                result.token_types.values()[i] = 0;
            }
        }
    }
    result.c_context = std::move(hidden);
    if (version_ == VERSION_IRIS_3B) {
        result.c_global = std::move(text_mask);
    }
    return result;
}
