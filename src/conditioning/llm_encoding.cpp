// The conditioning call of the LLM conditioner: the version's template is
// composed while reference images and presentation items go through the
// vision tower, the prompt runs through the LLM with the version's hidden
// layers, the template positions are cut, and the side outputs the settings
// ask for (text mask, token types, glyph-text states) are filled.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "conditioning/llm_conditioner.h"
#include "core/log.h"
#include "core/media/image_conversion.h"
#include "core/records/condition_records.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "registry/model_registry.h"
#include "tokenizers/tokenizer.h"

namespace {

// Whether a request's image can go to the vision tower: [W, H, C, 1] with
// positive sides, and three channels where the CLIP preparation reads it.
bool image_fits(const vx::Tensor<float>& image, bool colour) {
    const auto& s = image.shape();
    // The rank is tested first because the side and channel reads that follow need a shape of four
    // entries.
    return image.dim() == 4 && !image.empty() && s[0] >= 1 && s[1] >= 1 && s[3] == 1 &&
           (!colour || s[2] == 3 || s[2] == 4);
}

// The colour channels of an RGB or RGBA image: the alpha plane is dropped.
vx::Tensor<float> colours(const vx::Tensor<float>& image) {
    // A three-channel image comes back as it is. A four-channel one is sliced to planes 0 to 2
    // along axis 2, so callers must have passed image_fits with colour set.
    return image.shape()[2] == 3 ? image : vx::ops::slice(image, 2, 0, 3);
}

} // namespace

// Rows are the second axis of a [width, rows] tensor, so [4096, 7] has 7. A non-empty one-axis
// tensor counts as a single row and an empty one as none, which lets callers test for failure and
// size with the same function.
int64_t llm_rows_of(const vx::Tensor<float>& t) { return t.dim() < 2 ? (t.empty() ? 0 : 1) : t.shape()[1]; }

// Builds an additive mask in which row q holds what position q may attend to: 0 where allowed, a
// huge negative number where not. Later positions and padded ones are each penalised. With mask
// {1, 1, 0} the rows are {0, v, 2v}, {0, 0, 2v} and {0, 0, v}. An empty mask gives an empty
// tensor.
vx::Tensor<float> llm_attention_mask(const std::vector<float>& mask) {
    const int64_t m = static_cast<int64_t>(mask.size());
    if (m == 0) {
        return {};
    }
    // A padded position that also lies in the future gets v twice. A quarter of the float range
    // keeps that sum at half the range and finite, where two full-range values would overflow to
    // minus infinity.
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

// Returns -1 on failure, which the caller must tell apart from a real count of 0. Only the
// count_piece is measured, never the composed text, so the result does not depend on the user's
// prompt.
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
                const int pad = LLM::llm_pad_id(settings_.arch);
                return static_cast<int>(std::count_if(ids.begin(), ids.end(), [pad](int id) { return id != pad; }));
            }
            return static_cast<int>(ids.size());
        case LLMPrompt::CountMode::tokenized:
            // The range {0, 0} makes parse_text_attention return the piece whole with weight 1.
            // tokenize reports failure through empty lists, so an empty result here counts as an
            // error and not as zero ids.
            ids = std::get<0>(tokenize(recipe.count_piece, {0, 0}, 0, LLMPrompt::kUnboundLength, false, "", {}));
            return ids.empty() ? -1 : static_cast<int>(ids.size());
    }
    return -1;
}

// Turns composed text into hidden states of shape [width, rows], or an empty tensor on failure.
// Both token routes yield ids with one entry per image, but weights and mask with one entry per
// sequence position. Ten ids of which one stands for a 4-row image therefore come with 13 weights
// and 13 mask values.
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
    // These pointers start at the caller's images and move to the prepared ones on the template
    // route, where padding may have shifted the positions. They point into `prepared`, which must
    // stay intact until the LLM has run.
    const LLM::HostImageEmbeds* run_images                  = &images;
    const std::vector<LLM::HostImageEmbeds>* run_deepstack = &deepstack_images;
    const std::vector<LLM::ImageGrid>* run_grids           = &image_grids;
    if (prompt_template != nullptr) {
        if (!prepare_prompt_tokens(n_threads, *prompt_template, text, range, target_length, max_length, split_quotes,
                                   suffix, images, deepstack_images, image_grids, prepared)) {
            return {};
        }
        // The lists are copied, not moved, because `prepared` is handed to the caller whole at the
        // end.
        ids           = prepared.tokens;
        weights       = prepared.weights;
        mask          = prepared.attention_mask;
        run_images    = &prepared.image_embeds;
        run_deepstack = &prepared.deepstack_image_embeds;
        run_grids     = &prepared.image_grids;
    } else {
        // Negative lengths are raised to 0 before the cast, since a negative int would turn into
        // an enormous size_t.
        std::tie(ids, weights, mask) =
            tokenize(std::move(text), range, static_cast<size_t>(std::max(target_length, 0)),
                     static_cast<size_t>(std::max(max_length, 0)), split_quotes, suffix, images);
    }
    if (ids.empty()) {
        return {};
    }
    // The length is read before the ids are moved into the tensor.
    const int64_t n_ids = static_cast<int64_t>(ids.size());
    const vx::Tensor<int> input_ids({n_ids}, std::move(ids));

    // The sequence length comes from the mask and not from the ids, because only the mask counts
    // every row of an image.
    const int64_t m                  = static_cast<int64_t>(mask.size());
    const vx::Tensor<float> attention_mask = llm_attention_mask(mask); // [m, m]

    vx::Tensor<int> positions;
    // Positions are four axes of m entries stored one after another, and are built only for
    // settings that want padding at position 1. Otherwise the tensor stays empty. With mask {0, 1,
    // 1} and plain counting, each axis goes from 0, 1, 2 to 1, 1, 2.
    if (settings_.padding_positions_at_one && m > 0) {
        std::vector<int32_t> pos;
        if (prompt_template != nullptr) {
            pos = LLM::LLMRunner::build_position_ids(llm_->config, m, *run_grids);
        }
        // Without a template the list is still empty, so this branch fills all four axes by
        // counting from 0. It also replaces a list from the runner that does not have exactly 4 *
        // m entries, which keeps the indexing below in range.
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
    // Weights are indexed from the first template position, so they must be applied before the
    // template rows are cut off.
    hidden = apply_token_weights(std::move(hidden), weights);

    const int64_t rows = llm_rows_of(hidden);
    // At least one row has to remain after the cut. With start_index 34, 34 rows are refused and
    // 35 leave a single row.
    if (rows <= start_index) {
        LOG_ERROR("the encoded prompt has %lld positions, not more than the %d of its template",
                  static_cast<long long>(rows), start_index);
        return {};
    }
    vx::Tensor<float> result = vx::ops::slice(hidden, 1, start_index, rows); // [width, rows - start]
    // The minimum counts rows after the cut. With 100 rows, start_index 34 and min_rows 256, 66
    // rows remain and 190 are appended. A result that is already long enough is not shortened.
    if (min_rows >= 1 && rows - start_index < min_rows) {
        const vx::Tensor<float> zeros({result.shape()[0], min_rows - (rows - start_index)});
        result = vx::ops::concat(result, zeros, 1); // [width, min_rows]
    }
    if (text_mask != nullptr) {
        const int64_t result_rows = llm_rows_of(result);
        *text_mask                = vx::Tensor<float>({result_rows});
        // The mask still includes the template, hence the offset by start_index. The loop stops at
        // the end of the mask, so rows appended to reach min_rows keep the tensor's initial value.
        for (int64_t i = 0; start_index + i < m && i < result_rows; ++i) {
            text_mask->values()[i] = mask[start_index + i];
        }
    }
    // Moving comes last because the run pointers above refer to `prepared`. On an early failure
    // return the caller's prompt_tokens stay as they were.
    if (prompt_template != nullptr && prompt_tokens != nullptr) {
        *prompt_tokens = std::move(prepared);
    }
    return result;
}

// Checks the request before any image is encoded, then composes, counts, encodes and fills the
// side outputs. Image positions are recorded while the text is being composed, so composition must
// finish before encode_prompt runs. A step that fails returns an empty condition, while a missing
// template hook aborts the program.
VXCondition LLMEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params_in) {
    const ConditionerParams params = params_in;
    std::unique_ptr<vx::PromptInputTemplate> prompt_template;
    std::string prompt = params.text;
    if (params.prompt_parts != nullptr) {
        if (!supports_prompt_images()) {
            LOG_ERROR("This conditioner does not support inline prompt images");
            return {};
        }
        // Building the template can throw on the request's parts. The exception is logged and
        // becomes an empty condition here, so it does not reach the caller.
        try {
            prompt_template = std::make_unique<vx::PromptInputTemplate>(params.prompt_parts);
        } catch (const std::exception& e) {
            LOG_ERROR("%s", e.what());
            return {};
        }
        // From here on the template's text stands in for params.text, both in the composition and
        // in the glyph ids.
        prompt = prompt_template->text;
    }

    const int64_t t0 = ggml_time_ms();
    if (settings_.compose == nullptr) {
        GGML_ABORT("unknown version %d", static_cast<int>(settings_.version));
    }

    const std::vector<vx::Tensor<float>> no_images;
    // A null list is read as an empty one, so the code below needs no null test. The empty vector
    // is a named local because the reference has to outlive this statement.
    const std::vector<vx::Tensor<float>>& ref_images =
        params.ref_images != nullptr ? *params.ref_images : no_images;
    const bool vision = llm_->enable_vision;
    const RefImageParams& ref = params.ref_image_params;

    // The setting is switch and message in one: a non-null text refuses any request with reference
    // images and is what gets logged. The next check works the same way, but only while vision is
    // off.
    if (settings_.refuses_reference_images != nullptr && !ref_images.empty()) {
        LOG_ERROR("%s", settings_.refuses_reference_images);
        return {};
    }
    if (settings_.reference_images_need_vision != nullptr && !ref_images.empty() && !vision) {
        LOG_ERROR("%s", settings_.reference_images_need_vision);
        return {};
    }
    // Items are dropped to null when the family does not take them or vision is off, and later
    // code then needs only the null test.
    const std::vector<PresentationItem>* items =
        settings_.takes_presentation_items && vision ? params.presentation_items : nullptr;
    if (items != nullptr) {
        // The item lists come with the request: a broken one is refused here.
        for (size_t i = 0; i < items->size(); ++i) {
            const PresentationItem& item = (*items)[i];
            // Kind 0 needs exactly one image and other kinds at least one frame. Kind 2 is exempt
            // here and from the frame shape check further down, so it may carry no images.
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

    // Reference images sized by the settings' rules go to the tower's merged
    // rows alone; the others through the family's own vision-block encoding.
    const LLMRefImageSizing* sizing = settings_.ref_image_sizing ? &*settings_.ref_image_sizing : nullptr;
    const bool encodes_refs         = vision && (sizing != nullptr || settings_.encode_vision_block != nullptr);
    for (size_t i = 0; encodes_refs && i < ref_images.size(); ++i) {
        // Three or four channels are demanded only with sizing rules, because that path passes the
        // image through colours() and clip_preprocess.
        if (!image_fits(ref_images[i], sizing != nullptr)) {
            LOG_ERROR("reference image %zu must be [width, height, %s, 1] with positive sides", i,
                      sizing != nullptr ? "3 or 4" : "channels");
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
    // The side in pixels of one merged vision row, and so the step for resized images. A
    // patch_size of 14 with a spatial_merge_size of 2 gives 28.
    const int factor               = vc.patch_size * vc.spatial_merge_size;

    if (sizing != nullptr && vision && !ref_images.empty() && sizing->pipeline != nullptr) {
        LOG_INFO("%s", sizing->pipeline);
    }

    // Encodes the image of one written vision block and records where it goes.
    auto on_block = [&](const std::string& text, size_t pad_pos, const LLMPrompt::VisionSlot& slot) -> bool {
        if (sizing != nullptr) {
            const vx::Tensor<float>& image = ref_images[slot.index];
            const int h = static_cast<int>(image.shape()[1]), w = static_cast<int>(image.shape()[0]);
            // Each side is rounded to the nearest multiple of factor. With factor 28, 500 becomes
            // 504, while 10 becomes 0 unless at_least_one_factor lifts it to 28.
            int out_h = factor * static_cast<int>(std::round(static_cast<double>(h) / factor));
            int out_w = factor * static_cast<int>(std::round(static_cast<double>(w) / factor));
            if (sizing->at_least_one_factor) {
                out_h = std::max(out_h, factor);
                out_w = std::max(out_w, factor);
            }
            // The long long constant keeps the product from overflowing int. An extreme shape is
            // only reported and is still encoded.
            if (sizing->warns_extreme_aspect && std::max(w, h) > 200LL * std::min(w, h)) {
                LOG_WARN("%s image aspect ratio is very large: %dx%d", sizing->log_label, w, h);
            }
            const bool area = ref.vlm_resize_mode == RefImageResizeMode::AREA;
            int min_default = area ? sizing->min_area : sizing->min_side;
            int max_default = area ? sizing->max_area : sizing->max_side;
            // Relative limits count merged rows and need converting to pixels. With factor 28, a
            // minimum of 4 means 112 pixels as a side and 3136 as an area.
            if (sizing->factor_relative) {
                min_default = area ? min_default * factor * factor : min_default * factor;
                max_default = area ? max_default * factor * factor : max_default * factor;
            }
            // Limits from the request replace the defaults from 1 upwards and are taken as pixels,
            // without the factor scaling above.
            const int min_size = ref.vlm_min_size >= 1 ? ref.vlm_min_size : min_default;
            const int max_size = ref.vlm_max_size >= 1 ? ref.vlm_max_size : max_default;
            // The rounded sides go in as a starting value and come back unchanged when no limit
            // applies, so they must be set before this call.
            resize_image_dims(h, w, out_h, out_w, factor, min_size, max_size, ref.vlm_resize_mode);
            LOG_VERBOSE("resize %s ref image %d from %dx%d to %dx%d", sizing->log_label, slot.index, h, w, out_h,
                        out_w);
            vx::Tensor<float> embed = llm_->encode_image(n_threads, clip_preprocess(colours(image), out_w, out_h), false);
            if (embed.empty()) {
                return false;
            }
            std::vector<int> ids;
            if (!tokenizer_->encode(text.substr(0, pad_pos), ids, nullptr)) {
                return false;
            }
            // The encoded text counts each earlier image pad as one id, while in the sequence that
            // image fills all its rows. With 20 ids in front and an earlier image of 64 rows, this
            // block starts at 20 + 63 = 83.
            int64_t position = static_cast<int64_t>(ids.size());
            for (const auto& entry : images) {
                position += llm_rows_of(entry.second) - 1;
            }
            images.emplace_back(static_cast<int>(position), std::move(embed));
            return true;
        }
        if (settings_.encode_vision_block == nullptr) {
            LOG_ERROR("%s has no encoding of vision blocks", vx_version_name(settings_.version));
            return false;
        }
        LLMVisionBlock block;
        if (!settings_.encode_vision_block(*this, n_threads, LLMVisionInputs{ref_images, items}, slot, block)) {
            return false;
        }
        // The hook handles a single block, so the advanced offset is thrown away. INT_MAX sets no
        // token limit at this stage; the cut to max_length happens during tokenization.
        size_t pos = pad_pos;
        return expand_vision_marker(text, pos, std::move(block.outputs), block.grid_h, block.grid_w, images,
                                    deepstack, grids, INT_MAX);
    };

    LLMPrompt::Recipe recipe;
    const LLMPrompt::ComposeInputs inputs{prompt, vision, ref_images.size(), items};
    if (!LLMPrompt::compose(settings_.compose, inputs, on_block, recipe)) {
        return {};
    }
    if (recipe.count_mode != LLMPrompt::CountMode::none) {
        const int c = count_ids(recipe);
        if (c < 0) {
            return {};
        }
        // The counted length replaces whatever start index the template set. The extras below make
        // limits relative to it: a count of 34 with max_length_past_count 512 gives max_length
        // 546, which leaves 512 ids beyond the counted piece.
        if (recipe.count_to_start) {
            recipe.start_index = c;
            LOG_VERBOSE("prompt_template_encode_start_idx %d", c);
        }
        if (recipe.max_length_past_count > 0) {
            recipe.max_length = c + recipe.max_length_past_count;
        }
        if (recipe.target_past_count > 0) {
            recipe.target_length = c + recipe.target_past_count;
        }
    }

    vx::Tensor<float> text_mask;
    LLM::PromptTokens prompt_tokens;
    vx::Tensor<float> hidden =
        encode_prompt(n_threads, recipe.text, recipe.emphasis_range, recipe.target_length, recipe.min_rows, images,
                      llm_output_layers(settings_, llm_->config.num_layers, connector_ != nullptr),
                      recipe.start_index, recipe.split_quotes, recipe.max_length, deepstack, grids, recipe.suffix,
                      settings_.text_mask_as_global ? &text_mask : nullptr, prompt_template.get(), &prompt_tokens);
    if (hidden.empty()) {
        return {};
    }
    const int keep = settings_.max_result_rows;
    // A long result keeps its first row and its last keep - 1 rows. With keep 5 and 8 rows, rows 0
    // and 4 to 7 remain.
    if (keep > 0 && llm_rows_of(hidden) > keep) {
        const int64_t n = llm_rows_of(hidden);
        hidden = vx::ops::concat(vx::ops::slice(hidden, 1, 0, 1), vx::ops::slice(hidden, 1, n - (keep - 1), n), 1);
    }

    VXCondition result;
    // Glyph ids are read from the prompt itself and not from the composed chat text. No ids simply
    // means no extra states, whereas a failed t5_ run fails the whole call.
    if (settings_.glyph_ids != nullptr && t5_) {
        std::vector<int> ids = settings_.glyph_ids(prompt);
        if (!ids.empty()) {
            const int64_t n = static_cast<int64_t>(ids.size());
            vx::Tensor<float> glyph_states = t5_->compute(n_threads, vx::Tensor<int>({n}, std::move(ids)), {}, false);
            if (glyph_states.empty()) {
                return {};
            }
            result.extra_hidden_states.push_back(std::move(glyph_states));
        }
    }

    // Counted after the trimming above, so that the token types match the rows actually returned.
    const int64_t R                          = llm_rows_of(hidden);
    // On the template route the valid positions are those in prompt_tokens, which include inline
    // images and the shift from leading padding. The local list holds positions from before that.
    const LLM::HostImageEmbeds& placed_images = prompt_template ? prompt_tokens.image_embeds : images;
    LOG_VERBOSE("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));

    if (settings_.token_types != nullptr &&
        !settings_.token_types(placed_images, recipe.start_index, R, result.token_types)) {
        return {};
    }
    // The states are moved out last, after their row count has been taken and the token types have
    // been built.
    result.c_context = std::move(hidden);
    if (settings_.text_mask_as_global) {
        result.c_global = std::move(text_mask);
    }
    return result;
}
