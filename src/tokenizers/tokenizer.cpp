/*
 * Cuts text at special tokens, turns text into framed and padded ids, and joins ids back into
 * text. `tokenize` drives the virtual `encode` and hands its ids to `pad_tokens`; `decode` goes
 * the other way through the virtual `decode_token`. Marker ids, the BOS/EOS switches, the padding
 * side and the end-of-word suffix are fields of the base class, so they have to be set before
 * these methods run. The two free functions keep no state.
 */
#include "tokenizers/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "core/util.h"

// Copies the gap before each span, then `content`, then the tail: "abcd" with spans (1,2) and
// (3,4) and content "-" gives "a-c-". The spans must ascend without overlap, because `start -
// last` is unsigned and would wrap to a huge count.
std::string replace_spans(const std::string& text, const std::vector<std::pair<size_t, size_t>>& spans,
                          const std::string& content) {
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    for (const auto& [start, end] : spans) {
        out.append(text, last, start - last);
        out += content;
        last = end;
    }
    out.append(text, last, std::string::npos);
    return out;
}

std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& special_tokens) {
    // The tokens grouped by their first byte, each group in list order, so
    // that a text position is compared only with the tokens that can start
    // there; long lists (thousands of tokens) cost one pass to group.
    std::array<uint32_t, 257> group_start{};
    for (const auto& token : special_tokens) {
        if (!token.empty()) {
            ++group_start[static_cast<unsigned char>(token[0]) + 1];
        }
    }
    // Running sums turn the counts into offsets, so group b occupies [group_start[b],
    // group_start[b + 1]). With the tokens "<a>", "<b>" and "x", the '<' group is [0, 2) and the
    // 'x' group is [2, 3). The counts were stored one place up for this, hence 257 entries.
    for (size_t b = 1; b < group_start.size(); ++b) {
        group_start[b] += group_start[b - 1];
    }
    // Holds pointers into `special_tokens`, so the list must not change during the call.
    std::vector<const std::string*> grouped(group_start[256]);
    std::array<uint32_t, 256> fill{};
    for (const auto& token : special_tokens) {
        if (!token.empty()) {
            const unsigned char first = static_cast<unsigned char>(token[0]);
            grouped[group_start[first] + fill[first]++] = &token;
        }
    }

    std::vector<std::string> pieces;
    size_t start = 0; // where the current text run began
    for (size_t p = 0; p < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[p]);
        const std::string* best  = nullptr;
        for (uint32_t i = group_start[byte]; i < group_start[byte + 1]; ++i) {
            const std::string& token = *grouped[i];
            // The strict `>` keeps the earlier listed token on a tie. `compare` clips at the end
            // of the text, so a token that is cut off there does not match.
            if ((best == nullptr || token.size() > best->size()) && text.compare(p, token.size(), token) == 0) {
                best = &token;
            }
        }
        if (best == nullptr) {
            ++p;
            continue;
        }
        // A run is stored only when it has bytes, so adjacent tokens leave no empty piece between
        // them: "x<a><b>" with both tokens listed gives "x", "<a>", "<b>".
        if (p > start) {
            pieces.push_back(text.substr(start, p - start));
        }
        pieces.push_back(*best);
        p += best->size();
        start = p;
    }
    if (start < text.size()) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

bool Tokenizer::is_special_token(const std::string& text) const {
    return std::find(special_tokens_.begin(), special_tokens_.end(), text) != special_tokens_.end();
}

bool Tokenizer::tokenize(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special,
                         bool padding, size_t target_length, size_t max_length, bool allow_chunks,
                         std::string* error) {
    if (!encode(text, ids, on_special, error)) {
        ids.clear();
        return false;
    }
    // This method adds BOS and EOS only through `pad_tokens`, so without `padding` the ids stay
    // exactly as `encode` left them.
    if (padding) {
        pad_tokens(ids, nullptr, nullptr, target_length, max_length, allow_chunks);
    }
    return true;
}

void Tokenizer::pad_tokens(std::vector<int>& ids, std::vector<float>* weights, std::vector<float>* mask,
                           size_t target_length, size_t max_length, bool allow_chunks) const {
    const size_t n = ids.size();
    const size_t s = (add_bos_ ? 1 : 0) + (add_eos_ ? 1 : 0);
    // On a mismatch the ids, weights and mask are all left unchanged.
    if (weights != nullptr && weights->size() != n) {
        LOG_ERROR("tokens size != weights size");
        return;
    }
    std::vector<int> out_ids;
    std::vector<float> out_weights;
    std::vector<float> out_mask;
    auto push = [&](int id, float weight, float m) {
        out_ids.push_back(id);
        out_weights.push_back(weight);
        out_mask.push_back(m);
    };
    // Appends the run of `count` ids from `start`, with its markers, padded to `target`.
    auto wrapped_run = [&](size_t start, size_t count, size_t target) {
        const size_t begin = out_ids.size();
        if (add_bos_) {
            push(bos_token_id_, 1.0f, 1.0f);
        }
        for (size_t i = start; i < start + count; ++i) {
            push(ids[i], weights != nullptr ? (*weights)[i] : 1.0f, 1.0f);
        }
        if (add_eos_) {
            push(eos_token_id_, 1.0f, 1.0f);
        }
        const size_t length = out_ids.size() - begin;
        if (length < target) {
            const size_t pads = target - length;
            // An offset is kept rather than an iterator because the inserts may reallocate; it
            // fits all three vectors, which have equal length here. Left padding goes in at
            // `begin`, before this run's BOS, so earlier chunks do not move.
            const auto at     = static_cast<std::ptrdiff_t>(pad_left_ ? begin : out_ids.size());
            out_ids.insert(out_ids.begin() + at, pads, pad_token_id_);
            out_weights.insert(out_weights.begin() + at, pads, 1.0f);
            out_mask.insert(out_mask.begin() + at, pads, 0.0f);
        }
    };

    // With both markers on and target and maximum at 77, 75 ids make exactly 77 and stay one run;
    // 76 ids need 78 and go to the branches below. A `max_length` of 0 never cuts, so the run may
    // then exceed `target_length`.
    if (max_length == 0 || max_length >= std::max(target_length, n + s)) {
        wrapped_run(0, n, target_length);
    } else if (allow_chunks) {
        // The markers alone fill such a target, so a chunk would hold no ids and the loop below
        // could not advance.
        if (target_length <= s) {
            wrapped_run(0, n, target_length);
        } else {
            const size_t c = target_length - s;
            // 76 ids with a target of 77 and two markers give chunks of 75 and 1 ids, each padded
            // to 77, so 154 ids in all.
            for (size_t start = 0; start < n; start += c) {
                wrapped_run(start, std::min(c, n - start), target_length);
            }
        }
    } else {
        wrapped_run(0, n, 0);
        out_ids.resize(max_length, 0);
        out_weights.resize(max_length, 0.0f);
        out_mask.resize(max_length, 0.0f);
        // The cut may have removed the EOS, so the last kept entry is overwritten with it: BOS a b
        // c EOS cut to 4 becomes BOS a b EOS.
        if (add_eos_ && !out_ids.empty()) {
            out_ids.back()     = eos_token_id_;
            out_weights.back() = 1.0f;
            out_mask.back()    = 1.0f;
        }
    }
    // The results are moved out only now, because `wrapped_run` reads the incoming ids and weights
    // until the last run is built.
    ids = std::move(out_ids);
    if (weights != nullptr) {
        *weights = std::move(out_weights);
    }
    if (mask != nullptr) {
        *mask = std::move(out_mask);
    }
}

bool Tokenizer::decode(const std::vector<int>& ids, std::string& text, std::string* error) const {
    text.clear();
    if (error != nullptr) {
        error->clear();
    }
    std::string joined;
    for (int id : ids) {
        if (id == bos_token_id_ || id == eos_token_id_ || id == pad_token_id_) {
            continue;
        }
        std::string token = decode_token(id);
        // With the suffix "</w>", "cat</w>" adds "cat ". An empty suffix is skipped, as every
        // token would end with it and gain a blank.
        if (!end_of_word_suffix_.empty() && ends_with(token, end_of_word_suffix_)) {
            token.resize(token.size() - end_of_word_suffix_.size());
            joined += token;
            joined += ' ';
        } else {
            joined += token;
        }
    }
    // " ," becomes "," (non-overlapping, left to right).
    std::string cleaned;
    cleaned.reserve(joined.size());
    for (size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == ' ' && i + 1 < joined.size() && joined[i + 1] == ',') {
            cleaned += ',';
            ++i;
        } else {
            cleaned += joined[i];
        }
    }
    text = trim(cleaned);
    return true;
}
