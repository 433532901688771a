// Prompt tokens of the LLM conditioner: emphasis read within a character
// range, tokenization with already encoded images expanded and collapsed
// around the padding, the inline-image path through the runner's prompt
// preparation, the placement of vision blocks, and the sizing of reference
// images for the vision tower.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "conditioning/llm_conditioner.h"
#include "core/log.h"
#include "core/util.h"
#include "ggml.h"
#include "tokenizers/tokenizer.h"

namespace {

// The padded length: the recipe's target, or the next multiple of the
// settings' step within the cap.
size_t length_target(const LLMConditionerSettings& settings, size_t n_ids, size_t target_length, size_t max_length) {
    // Without a step the recipe's own target stands, and 0 then asks for no padding.
    if (settings.pad_to_multiple <= 0) {
        return target_length;
    }
    const size_t step = static_cast<size_t>(settings.pad_to_multiple);
    // Rounds up to a full step and then applies the cap. With a step of 64, 70 ids give 128, or
    // 100 under a cap of 100. The recipe's target is not used here.
    return std::min((n_ids + step - 1) / step * step, max_length);
}

std::string render_pieces(const PromptPieces& pieces) {
    std::ostringstream out;
    out << "[";
    for (const auto& [text, weight] : pieces) {
        out << "['" << text << "', " << weight << "], ";
    }
    out << "]";
    return out.str();
}

// Halves go away from zero, so 2.5 becomes 3 and not the even neighbour 2.
double round_half_away(double v) { return std::round(v); }

} // namespace

// Splits the text into the part before the range, the range itself and the part after it; emphasis
// syntax is read only inside the range. With 30 bytes and the range {17, 22}, bytes 0 to 16 and 22
// to 29 keep weight 1. Brackets in the template text are therefore never taken for emphasis.
PromptPieces LLMEmbedder::parse_text_attention(const std::string& text, EmphasisRange range, bool split_quotes) {
    const auto [a, b]   = range;
    const size_t length = text.size();
    // The range {0, 0} ends here too, which is how callers ask for no emphasis at all.
    if (a < 0 || b <= 0) {
        return {{text, 1.0f}};
    }
    PromptPieces out;
    if (a > 0) {
        out.emplace_back(text.substr(0, std::min<size_t>(a, length)), 1.0f);
    }
    if (a < b) {
        // Both ends are clamped to the text length, because substr throws when its start lies
        // beyond the end.
        const size_t begin = std::min<size_t>(a, length);
        const size_t end   = std::min<size_t>(b, length);
        PromptPieces emphasis = parse_prompt_attention(text.substr(begin, end - begin));
        if (split_quotes) {
            emphasis = split_quotation_attention(emphasis);
        }
        out.insert(out.end(), emphasis.begin(), emphasis.end());
    }
    if (static_cast<size_t>(b) < length) {
        out.emplace_back(text.substr(b), 1.0f);
    }
    return out;
}

// Encodes each piece, widens image pads to one id per row, cuts, adds the suffix, pads, and
// finally shrinks the images to one id again. The weights and mask keep the wide form, so they
// match sequence positions and not the returned ids. Failure is reported as three empty lists.
LLMEmbedder::TokenLists LLMEmbedder::tokenize(std::string text, EmphasisRange range, size_t target_length,
                                              size_t max_length, bool split_quotes, const std::string& suffix,
                                              const LLM::HostImageEmbeds& images) {
    const PromptPieces segments = parse_text_attention(text, range, split_quotes);
    LOG_VERBOSE("parse '%s' to %s", escape_newlines(text).c_str(), escape_newlines(render_pieces(segments)).c_str());

    std::vector<int> ids;
    std::vector<float> weights;
    for (const auto& [piece, weight] : segments) {
        std::vector<int> piece_ids;
        if (!tokenizer_->encode(piece, piece_ids, nullptr)) {
            return {};
        }
        ids.insert(ids.end(), piece_ids.begin(), piece_ids.end());
        // Every id of a piece gets the same weight, which keeps the two lists equally long.
        weights.insert(weights.end(), piece_ids.size(), piece_token_weight(piece, weight));
    }

    // One entry per sequence position while the lists are cut and padded.
    for (const auto& [p, embed] : images) {
        // Each position already counts the rows of earlier images, so the images must be widened
        // from front to back. A pad at 20 with 64 rows becomes 64 equal ids at 20 to 83.
        const int64_t r = llm_rows_of(embed);
        if (p < 0 || static_cast<size_t>(p) >= ids.size() || r <= 0) {
            LOG_ERROR("Invalid reference image token range");
            return {};
        }
        const int id       = ids[p];
        const float weight = weights[p];
        ids.insert(ids.begin() + p, static_cast<size_t>(r - 1), id);
        weights.insert(weights.begin() + p, static_cast<size_t>(r - 1), weight);
    }

    if (!suffix.empty()) {
        std::vector<int> suffix_ids;
        if (!tokenizer_->encode(suffix, suffix_ids, nullptr)) {
            return {};
        }
        // A suffix that fills the whole length would leave no room for the body, so it is refused.
        // This check also keeps the subtraction below from wrapping around.
        if (suffix_ids.size() >= max_length) {
            return {};
        }
        const size_t body = max_length - suffix_ids.size();
        // Only the body is shortened. With max_length 100 and a suffix of 5 ids, the body keeps
        // 95.
        if (ids.size() > body) {
            ids.resize(body);
            weights.resize(body);
        }
        ids.insert(ids.end(), suffix_ids.begin(), suffix_ids.end());
        weights.insert(weights.end(), suffix_ids.size(), 1.0f);
    }

    std::vector<float> mask;
    tokenizer_->pad_tokens(ids, &weights, &mask, length_target(settings_, ids.size(), target_length, max_length),
                           max_length, false);

    // Going from the last image to the first leaves the positions of earlier images valid while
    // ids are erased. The entry at p itself stays as the image's single id.
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
        const int p       = it->first;
        const int64_t r   = llm_rows_of(it->second);
        // Catches an image whose rows were partly cut away. A position of 20 with 64 rows needs at
        // least 84 ids.
        if (p < 0 || static_cast<size_t>(p) + static_cast<size_t>(r) > ids.size()) {
            LOG_ERROR("Reference image exceeds the tokenized context");
            return {};
        }
        ids.erase(ids.begin() + p + 1, ids.begin() + p + r);
    }
    return {std::move(ids), std::move(weights), std::move(mask)};
}

// The counterpart of tokenize for prompts with inline images. The runner prepares ids and images
// first, and then the same widening, padding and shrinking takes place here. Padding in front also
// moves every recorded image position.
bool LLMEmbedder::prepare_prompt_tokens(int n_threads, const vx::PromptInputTemplate& prompt_template,
                                        const std::string& text, EmphasisRange range, int target_length,
                                        int max_length, bool split_quotes, const std::string& suffix,
                                        const LLM::HostImageEmbeds& images,
                                        const std::vector<LLM::HostImageEmbeds>& deepstack_images,
                                        const std::vector<LLM::ImageGrid>& image_grids, LLM::PromptTokens& tokens) {
    PromptPieces segments = parse_text_attention(text, range, split_quotes);
    segments.emplace_back(suffix, 1.0f);
    std::vector<vx::PromptPart> parts;
    for (const auto& [piece, weight] : segments) {
        std::vector<vx::PromptPart> expanded = prompt_template.expand(piece, piece_token_weight(piece, weight));
        parts.insert(parts.end(), std::make_move_iterator(expanded.begin()), std::make_move_iterator(expanded.end()));
    }
    // The cap is the smaller of the recipe's length and the model's own position limit.
    const int max = static_cast<int>(std::min<int64_t>(max_length, llm_->config.max_position_embeddings));
    if (!llm_->prepare_prompt(n_threads, *tokenizer_, parts, max, tokens, images, deepstack_images, image_grids)) {
        return false;
    }

    // The runner's ids hold one entry per image, while its weights cover every row. The ids are
    // widened so that pad_tokens gets lists of equal length.
    std::vector<int> ids = tokens.tokens;
    for (const auto& [p, embed] : tokens.image_embeds) {
        const int id = ids[p];
        ids.insert(ids.begin() + p, static_cast<size_t>(llm_rows_of(embed) - 1), id);
    }
    const size_t target =
        length_target(settings_, static_cast<size_t>(tokens.n_tokens), static_cast<size_t>(target_length),
                      static_cast<size_t>(max));
    tokenizer_->pad_tokens(ids, &tokens.weights, &tokens.attention_mask, target, static_cast<size_t>(max), false);

    // The number of mask entries before the first 1 is the padding put in front, and it is 0 when
    // padding follows the text.
    const auto first_real = std::find(tokens.attention_mask.begin(), tokens.attention_mask.end(), 1.0f);
    const int lead        = static_cast<int>(first_real - tokens.attention_mask.begin());
    if (lead > 0) {
        // Images, deepstack layers and grids describe the same places and must move together. With
        // 5 leading pads, an image at 20 moves to 25 in all three.
        for (auto& entry : tokens.image_embeds) {
            entry.first += lead;
        }
        for (auto& layer : tokens.deepstack_image_embeds) {
            for (auto& entry : layer) {
                entry.first += lead;
            }
        }
        for (auto& grid : tokens.image_grids) {
            grid.index += lead;
        }
    }
    // Shrinks back to front, using the shifted positions, so that each erase leaves the remaining
    // ones correct.
    for (auto it = tokens.image_embeds.rbegin(); it != tokens.image_embeds.rend(); ++it) {
        const int p = it->first;
        ids.erase(ids.begin() + p + 1, ids.begin() + p + llm_rows_of(it->second));
    }
    tokens.tokens   = std::move(ids);
    // The count covers sequence positions and is taken from the weights, since the ids are now
    // shorter.
    tokens.n_tokens = static_cast<int32_t>(tokens.weights.size());
    return true;
}

// Places the outputs of one encoded block at the next image pad from pos on. The text itself is
// not changed: outputs[0] becomes the image embedding, the rest go one to each deepstack layer,
// and pos moves past the marker for the next call.
bool LLMEmbedder::expand_vision_marker(const std::string& text, size_t& pos, std::vector<vx::Tensor<float>> outputs,
                                       int grid_h, int grid_w, LLM::HostImageEmbeds& images,
                                       std::vector<LLM::HostImageEmbeds>& deepstack_image_embeds,
                                       std::vector<LLM::ImageGrid>& image_grids, int budget) {
    if (outputs.empty()) {
        return false;
    }
    const size_t marker = text.find(LLMPrompt::kImagePad, pos);
    if (marker == std::string::npos) {
        LOG_ERROR("Reference image marker is missing");
        return false;
    }
    std::vector<int> ids;
    if (!tokenizer_->encode(text.substr(0, marker), ids, nullptr)) {
        return false;
    }
    // The ids in front count each earlier image once, so the loop adds its remaining rows.
    int64_t index = static_cast<int64_t>(ids.size());
    for (const auto& [p, embed] : images) {
        index += llm_rows_of(embed) - 1;
    }
    const int64_t n = llm_rows_of(outputs[0]);
    // Testing the index first keeps the subtraction from going negative, and subtracting avoids an
    // overflow of index + n. With budget 100 and index 90, 10 rows fit and 11 do not.
    if (index > budget || budget - index < n) {
        LOG_ERROR("Reference images exceed the %d-token context", budget);
        return false;
    }
    // The first image fixes the number of deepstack layers. A later one with a different number
    // trips the assertion, since its layers could not be paired.
    if (deepstack_image_embeds.empty()) {
        deepstack_image_embeds.resize(outputs.size() - 1);
    }
    GGML_ASSERT(deepstack_image_embeds.size() == outputs.size() - 1);
    const int at = static_cast<int>(index);
    for (size_t i = 1; i < outputs.size(); ++i) {
        deepstack_image_embeds[i - 1].emplace_back(at, std::move(outputs[i]));
    }
    images.emplace_back(at, std::move(outputs[0]));
    image_grids.push_back({at, static_cast<int32_t>(n), grid_h, grid_w});
    // 13 is the length of "<|image_pad|>", so the two must change together.
    pos = marker + 13;
    return true;
}

// Fits an image between two limits with sides that are multiples of factor. The outputs must hold
// a first choice on entry, because they are left alone when no limit is broken.
void LLMEmbedder::resize_image_dims(int h, int w, int& out_h, int& out_w, int factor, int min_size, int max_size,
                                    RefImageResizeMode mode) {
    const double f  = factor;
    const double dh = h, dw = w;
    const double s  = std::max(dh, dw);
    auto at_least_f = [&](double v) { return static_cast<int>(std::max(f, v)); };
    // Equal limits name an exact size, so the image is scaled up or down to it and rounded to the
    // nearest step. For 1000x500 with factor 28 and size 448 on the longest side, the result is
    // 448x224.
    if (min_size >= 1 && min_size == max_size) {
        if (mode == RefImageResizeMode::LONGEST_SIDE) {
            const double r = min_size / s;
            out_h          = at_least_f(f * round_half_away(r * dh / f));
            out_w          = at_least_f(f * round_half_away(r * dw / f));
        } else if (mode == RefImageResizeMode::AREA) {
            const double k = std::sqrt(min_size / (dh * dw));
            out_h          = at_least_f(f * round_half_away(k * dh / f));
            out_w          = at_least_f(f * round_half_away(k * dw / f));
        }
        return;
    }
    if (mode == RefImageResizeMode::LONGEST_SIDE) {
        // Rounding down keeps the result within the maximum. With factor 28 and a limit of 1000,
        // 2000x1000 scales to 1000x500 and ends as 980x476. at_least_f stops a thin side from
        // falling to 0.
        if (max_size >= 1 && s > max_size) {
            const double r = max_size / s;
            out_h          = at_least_f(f * std::floor(r * dh / f));
            out_w          = at_least_f(f * std::floor(r * dw / f));
        } else if (min_size >= 1 && s < min_size) {
            // Rounding up keeps the result at or above the minimum, and a positive side then
            // always gets at least one step. With factor 28 and a minimum of 200, 100x60 scales to
            // 200x120 and ends as 224x140.
            const double r = min_size / s;
            out_h          = static_cast<int>(f * std::ceil(r * dh / f));
            out_w          = static_cast<int>(f * std::ceil(r * dw / f));
        }
    } else if (mode == RefImageResizeMode::AREA) {
        // The area tested is that of the rounded sides passed in, so rounding that crosses a limit
        // is noticed. The new size is still computed from the original sides, which preserves the
        // aspect ratio better.
        const double c = static_cast<double>(out_h) * out_w;
        if (max_size >= 1 && c > max_size) {
            // Here k is a divisor, unlike the multiplier used for enlarging below. For 1000x1000
            // with a maximum of 250000 it is 2, and factor 28 turns 500 into 476 on each side.
            const double k = std::sqrt(dh * dw / max_size);
            out_h          = at_least_f(f * std::floor(dh / k / f));
            out_w          = at_least_f(f * std::floor(dw / k / f));
        } else if (min_size >= 1 && c < min_size) {
            const double k = std::sqrt(min_size / (dh * dw));
            out_h          = static_cast<int>(f * std::ceil(k * dh / f));
            out_w          = static_cast<int>(f * std::ceil(k * dw / f));
        }
    }
}
