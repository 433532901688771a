#include "tokenizers/tokenizer.h"

#include <algorithm>
#include <cstddef>

#include "core/log.h"
#include "core/util.h"

std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& special_tokens) {
    std::vector<std::string> pieces;
    size_t p = 0;
    while (p < text.size()) {
        size_t best_pos         = std::string::npos;
        const std::string* best = nullptr;
        for (const auto& token : special_tokens) {
            if (token.empty()) {
                continue;
            }
            const size_t pos = text.find(token, p);
            if (pos == std::string::npos) {
                continue;
            }
            if (best == nullptr || pos < best_pos || (pos == best_pos && token.size() > best->size())) {
                best_pos = pos;
                best     = &token;
            }
        }
        if (best == nullptr) {
            pieces.push_back(text.substr(p));
            break;
        }
        if (best_pos > p) {
            pieces.push_back(text.substr(p, best_pos - p));
        }
        pieces.push_back(*best);
        p = best_pos + best->size();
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
    if (padding) {
        pad_tokens(ids, nullptr, nullptr, target_length, max_length, allow_chunks);
    }
    return true;
}

void Tokenizer::pad_tokens(std::vector<int>& ids, std::vector<float>* weights, std::vector<float>* mask,
                           size_t target_length, size_t max_length, bool allow_chunks) const {
    const size_t n = ids.size();
    const size_t s = (add_bos_ ? 1 : 0) + (add_eos_ ? 1 : 0);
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
            const auto at     = static_cast<std::ptrdiff_t>(pad_left_ ? begin : out_ids.size());
            out_ids.insert(out_ids.begin() + at, pads, pad_token_id_);
            out_weights.insert(out_weights.begin() + at, pads, 1.0f);
            out_mask.insert(out_mask.begin() + at, pads, 0.0f);
        }
    };

    if (max_length == 0 || max_length >= std::max(target_length, n + s)) {
        wrapped_run(0, n, target_length);
    } else if (allow_chunks) {
        if (target_length <= s) {
            wrapped_run(0, n, target_length);
        } else {
            const size_t c = target_length - s;
            for (size_t start = 0; start < n; start += c) {
                wrapped_run(start, std::min(c, n - start), target_length);
            }
        }
    } else {
        wrapped_run(0, n, 0);
        out_ids.resize(max_length, 0);
        out_weights.resize(max_length, 0.0f);
        out_mask.resize(max_length, 0.0f);
        if (add_eos_ && !out_ids.empty()) {
            out_ids.back()     = eos_token_id_;
            out_weights.back() = 1.0f;
            out_mask.back()    = 1.0f;
        }
    }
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
