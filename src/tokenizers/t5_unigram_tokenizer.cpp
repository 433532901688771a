/*
 * Encodes text with a unigram model read from a tokenizer.json description. Construction reads the
 * pieces and their scores, finds the lowest score and builds a trie over the pieces; status_
 * carries a failure from one step to the next, and a non-zero value ends in an exception. encode()
 * cuts out the special tokens and sends each run between them through normalize(), PreTokenize()
 * and EncodeOptimized(), which picks the split with the highest total score. The index of a piece
 * in pieces_ is its token id and also the value stored in the trie.
 */
#include "tokenizers/t5_unigram_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utf8proc.h>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/log.h"
#include "core/util.h"

// The trie header predates C++17 and still declares its loop variables
// `register`.
#define register
#include <darts.h>
#undef register

// Darts::DoubleArray is a typedef, which cannot be forward-declared; a class derived from it can.
class T5Trie : public Darts::DoubleArray {};

// An empty range gives an empty string, which the constructor reports as a missing description.
std::string load_t5_tokenizer_json() { return std::string(t5_tokenizer_json_str, t5_tokenizer_json_str_end); }

std::string load_umt5_tokenizer_json() {
    return std::string(umt5_tokenizer_json_str, umt5_tokenizer_json_str_end);
}

// With the mark "▁" and Prepend::always, "a b" becomes "▁a▁b" and then the words "▁a" and "▁b".
// With Prepend::first only a run flagged as the first gets the leading mark.
std::vector<std::string> MetaspacePreTokenizer::tokenize(const std::string& text, bool first_run) const {
    if (text.empty()) {
        return {};
    }
    std::string marked;
    marked.reserve(text.size() + replacement_.size());
    // Going byte by byte is enough, since the byte of a space does not occur inside a longer UTF-8
    // character.
    for (const char c : text) {
        if (c == ' ') {
            marked += replacement_;
        } else {
            marked += c;
        }
    }
    const bool prepend = prepend_ == Prepend::always || (prepend_ == Prepend::first && first_run);
    // Text that already starts with the mark gets no second one: " a" becomes "▁a", not "▁▁a".
    if (prepend && marked.compare(0, replacement_.size(), replacement_) != 0) {
        marked.insert(0, replacement_);
    }
    std::vector<std::string> words;
    if (!split_ || replacement_.empty()) {
        if (!marked.empty()) {
            words.push_back(std::move(marked));
        }
        return words;
    }
    // Each replacement starts a word (it is merged with what follows it).
    size_t start = 0;
    // The search starts at 1 so that a mark at the very start does not end an empty word. For
    // "▁▁a" the next mark is at byte 3, which gives "▁" and "▁a".
    for (size_t pos = marked.find(replacement_, 1); pos != std::string::npos;
         pos       = marked.find(replacement_, pos + replacement_.size())) {
        if (pos > start) {
            words.push_back(marked.substr(start, pos - start));
        }
        start = pos;
    }
    if (start < marked.size()) {
        words.push_back(marked.substr(start));
    }
    return words;
}

T5UniGramTokenizer::T5UniGramTokenizer(bool is_umt5)
    : T5UniGramTokenizer(is_umt5, is_umt5 ? load_umt5_tokenizer_json() : load_t5_tokenizer_json()) {}

// The ids set here are defaults: a "unk_id" in the description replaces unk_token_id_, and
// encode() prefers the ids of the added tokens.
T5UniGramTokenizer::T5UniGramTokenizer(bool is_umt5, const std::string& description) {
    special_tokens_ = {"<pad>", "</s>", "<unk>"};
    unk_token_      = "<unk>";
    unk_token_id_   = 2;
    eos_token_      = "</s>";
    eos_token_id_   = 1;
    pad_token_      = "<pad>";
    pad_token_id_   = 0;
    bos_token_id_   = 0;
    if (is_umt5) {
        special_tokens_.push_back("<s>");
        unk_token_id_ = 3;
        bos_token_    = "<s>";
        bos_token_id_ = 2;
    }
    add_bos_ = false;
    add_eos_ = true;

    const char* name = is_umt5 ? "UMT5" : "T5";
    if (description.empty()) {
        // Distinct from a malformed description: none was given or built in.
        const std::string repo   = is_umt5 ? "google/umt5-xxl" : "google/flan-t5-small";
        const std::string option = is_umt5 ? "VX_UMT5_TOKENIZER_JSON" : "VX_T5_TOKENIZER_JSON";
        const std::string found  = is_umt5 ? "give the file with the \"tokenizer\" option or put it beside the "
                                             "text encoder file (tokenizer.json or tokenizer/tokenizer.json), or "
                                           : "";
        const std::string message = std::string(name) + " tokenizer: no tokenizer description " +
                                    (is_umt5 ? "given or built in" : "built in") + ": it is the " +
                                    "tokenizer.json of " + repo + ", published on the model hub " +
                                    "(https://huggingface.co/" + repo + "); " + found + "rebuild with -D" + option +
                                    "=/path/to/tokenizer.json";
        LOG_ERROR("%s", message.c_str());
        throw std::runtime_error(message);
    }

    InitializePieces(description);
    for (const auto& piece : pieces_) {
        // EncodeOptimized() derives the score of unknown characters from this minimum.
        min_score_ = std::min(min_score_, piece.second);
    }
    std::vector<std::pair<std::string, int>> keys;
    keys.reserve(pieces_.size());
    for (size_t i = 0; i < pieces_.size(); ++i) {
        // An empty piece matches no text (the trie cannot hold it either).
        if (!pieces_[i].first.empty()) {
            // The id travels with the text because BuildTrie() sorts the keys. A skipped empty
            // piece still takes up its id in pieces_.
            keys.emplace_back(pieces_[i].first, static_cast<int>(i));
        }
    }
    // Does nothing when InitializePieces() has already failed, so the first status is the one
    // reported below.
    BuildTrie(&keys);

    if (status_ != 0) {
        std::string reason = status_ == 1   ? "the description holds no pieces"
                             : status_ == 3 ? "the piece trie could not be built"
                                            : "the description is malformed";
        if (!problem_.empty()) {
            reason += " (" + problem_ + ")";
        }
        LOG_ERROR("%s tokenizer: %s (status %d)", name, reason.c_str(), status_);
        throw std::runtime_error(std::string(name) + " tokenizer: " + reason);
    }
}

// Defaulted here because T5Trie is a complete type only from its definition above, and deleting
// the trie needs the complete type.
T5UniGramTokenizer::T5UniGramTokenizer(T5UniGramTokenizer&&) noexcept            = default;
T5UniGramTokenizer& T5UniGramTokenizer::operator=(T5UniGramTokenizer&&) noexcept = default;
T5UniGramTokenizer::~T5UniGramTokenizer()                                        = default;

// Reports failure through status_ and, where there is more to say, problem_; it lets no exception
// of the parser or the Read functions out. pieces_ may be partly filled after a failure, so
// status_ has to be checked.
void T5UniGramTokenizer::InitializePieces(const std::string& description) {
    nlohmann::json data;
    try {
        // The arguments after the text mean no callback, exceptions on bad syntax, and comments
        // not accepted.
        data = nlohmann::json::parse(description, nullptr, true, false);
    } catch (const nlohmann::json::exception&) {
        status_ = 5;
        return;
    }
    // The order of the tests matters: each one relies on those before it, and a lookup in "model"
    // makes sense only once it is known to be an object.
    if (!data.is_object() || !data.contains("model") || !data["model"].is_object() ||
        !data["model"].contains("vocab")) {
        status_ = 5;
        return;
    }
    const nlohmann::json& model = data.at("model");
    const bool has_unk_id       = model.contains("unk_id");
    if (has_unk_id) {
        // A token id: an integer from 0 to the int range, checked before it is converted.
        const nlohmann::json& unk_id = model.at("unk_id");
        constexpr int64_t     kMaxId = std::numeric_limits<int>::max();
        // The library keeps signed and unsigned integers apart, so each kind is compared in its
        // own type. 2147483647 is the largest id that passes; -1, 2.0 and null are refused.
        const bool in_range = unk_id.is_number_unsigned() ? unk_id.get<uint64_t>() <= (uint64_t)kMaxId
                                                          : unk_id.is_number_integer() && unk_id.get<int64_t>() >= 0 &&
                                                                unk_id.get<int64_t>() <= kMaxId;
        if (!in_range) {
            status_ = 5;
            return;
        }
        unk_token_id_ = static_cast<int>(unk_id.get<int64_t>());
    }
    try {
        const auto pre = data.find("pre_tokenizer");
        if (pre == data.end()) {
            // A pre_tokenizer is required, while the normalizer and the added tokens may be
            // absent.
            throw std::runtime_error("no pre_tokenizer");
        }
        ReadPreTokenizer(*pre, 0);
        const auto normalizer = data.find("normalizer");
        if (normalizer != data.end()) {
            normalizer_ = UnigramNormalizer(*normalizer);
        }
        const auto added = data.find("added_tokens");
        if (added != data.end()) {
            ReadAddedTokens(*added);
        }
    } catch (const std::exception& e) {
        // The message of a failed step is kept for the constructor, which puts it in parentheses
        // after its own reason.
        problem_ = e.what();
        status_  = 5;
        return;
    }

    const auto& vocab = model["vocab"];
    if (!vocab.is_array()) {
        status_ = 5;
        return;
    }
    // Each entry is a pair of text and score, and the score must be written as a floating-point
    // number: -3.5 passes, -3 does not. Entries are appended in order, since the position becomes
    // the id.
    for (const auto& entry : vocab) {
        // A score beyond the float range has no float to become.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_float() ||
            std::fabs(entry[1].get<double>()) > std::numeric_limits<float>::max()) {
            status_ = 5;
            return;
        }
        pieces_.emplace_back(entry[0].get<std::string>(), entry[1].get<double>());
    }
    // Unknown text encodes to this id, so a piece must have it.
    if (has_unk_id && !pieces_.empty() && static_cast<size_t>(unk_token_id_) >= pieces_.size()) {
        // With 3 pieces the ids are 0 to 2, so an unk_id of 3 is refused. An empty vocabulary
        // skips this test, as size() - 1 would wrap; BuildTrie() reports it with status 1.
        problem_ = "unk_id " + std::to_string(unk_token_id_) + " is outside the vocabulary, whose ids are 0 to " +
                   std::to_string(pieces_.size() - 1);
        status_  = 5;
    }
}

// Reads one step and calls itself for the members of a Sequence. A non-empty replacement_ doubles
// as the sign that the Metaspace step has been read, so the order of the steps counts:
// WhitespaceSplit is accepted only before Metaspace, and a second Metaspace is an error.
void T5UniGramTokenizer::ReadPreTokenizer(const nlohmann::json& step, int depth) {
    // Bounds the recursion, as the nesting depth comes from the description.
    if (depth >= 32) {
        throw std::runtime_error("pre_tokenizer nesting is too deep");
    }
    const auto type = step.is_object() ? step.find("type") : step.end();
    if (!step.is_object() || type == step.end() || !type->is_string()) {
        throw std::runtime_error("a pre_tokenizer step has no type");
    }
    const std::string kind = type->get<std::string>();
    if (kind == "Sequence") {
        const auto list = step.find("pretokenizers");
        if (list == step.end() || !list->is_array()) {
            throw std::runtime_error("pre_tokenizer Sequence: \"pretokenizers\" must be a list");
        }
        for (const auto& inner : *list) {
            ReadPreTokenizer(inner, depth + 1);
        }
        // Runs at the end of nested Sequences too, so each needs a Metaspace step in it or before
        // it.
        if (replacement_.empty()) {
            throw std::runtime_error("pre_tokenizer Sequence without a Metaspace step");
        }
        return;
    }
    if (kind == "WhitespaceSplit" && replacement_.empty()) {
        whitespace_split_ = true;
        return;
    }
    // A WhitespaceSplit that comes after Metaspace also ends up here.
    if (kind != "Metaspace" || !replacement_.empty()) {
        throw std::runtime_error("unsupported pre_tokenizer: " + kind);
    }
    const auto replacement = step.find("replacement");
    if (replacement == step.end() || !replacement->is_string() || replacement->get<std::string>().empty()) {
        throw std::runtime_error("pre_tokenizer Metaspace: \"replacement\" must be a non-empty string");
    }
    // The older form says "add_prefix_space", the newer one "prepend_scheme".
    using Prepend          = MetaspacePreTokenizer::Prepend;
    Prepend prepend        = Prepend::always;
    const auto scheme      = step.find("prepend_scheme");
    const auto prefix_flag = step.find("add_prefix_space");
    if (scheme != step.end()) {
        // A scheme that is not a string becomes an empty text and fails the next test. When both
        // keys are present, prepend_scheme wins.
        const std::string value = scheme->is_string() ? scheme->get<std::string>() : std::string();
        if (value != "always" && value != "first" && value != "never") {
            throw std::runtime_error("pre_tokenizer Metaspace: unsupported prepend_scheme");
        }
        prepend = value == "always" ? Prepend::always : value == "first" ? Prepend::first : Prepend::never;
    } else if (prefix_flag != step.end() && prefix_flag->is_boolean()) {
        prepend = prefix_flag->get<bool>() ? Prepend::always : Prepend::never;
    } else {
        throw std::runtime_error("pre_tokenizer Metaspace: neither prepend_scheme nor add_prefix_space");
    }
    const auto split = step.find("split");
    if (split != step.end() && !split->is_boolean()) {
        throw std::runtime_error("pre_tokenizer Metaspace: \"split\" must be true or false");
    }
    // Set only after the checks have passed, because a non-empty value marks the step as done. A
    // missing "split" counts as true.
    replacement_   = replacement->get<std::string>();
    pre_tokenizer_ = MetaspacePreTokenizer(replacement_, prepend, split == step.end() || split->get<bool>());
}

// Fills added_tokens_ with the id of each text and extends special_tokens_, the list by which
// encode() cuts the raw text.
void T5UniGramTokenizer::ReadAddedTokens(const nlohmann::json& list) {
    if (!list.is_array()) {
        throw std::runtime_error("added_tokens must be a list");
    }
    for (const auto& token : list) {
        const auto content = token.is_object() ? token.find("content") : token.end();
        const auto id      = token.is_object() ? token.find("id") : token.end();
        if (content == token.end() || !content->is_string() || content->get<std::string>().empty() ||
            id == token.end() || !id->is_number_integer() || id->get<int64_t>() < 0 ||
            id->get<int64_t>() > std::numeric_limits<int>::max()) {
            throw std::runtime_error("an added token without a text or an id");
        }
        const std::string text = content->get<std::string>();
        // The first id of a repeated text stays. Tokens the constructor has listed, such as
        // "</s>", get their id here but no second place in special_tokens_.
        if (added_tokens_.emplace(text, static_cast<int>(id->get<int64_t>())).second &&
            std::find(special_tokens_.begin(), special_tokens_.end(), text) == special_tokens_.end()) {
            special_tokens_.push_back(text);
        }
    }
}

// Without WhitespaceSplit the whole run goes to the Metaspace step. With it the run is first cut
// at Unicode blanks and each part is marked on its own: "a b" gives "▁a" and "▁b" under
// Prepend::always, but "▁a" and "b" under Prepend::first.
std::vector<std::string> T5UniGramTokenizer::PreTokenize(const std::string& run, bool first_run) const {
    if (!whitespace_split_) {
        return pre_tokenizer_.tokenize(run, first_run);
    }
    std::vector<std::string> words;
    size_t start = 0;
    const auto flush = [&](size_t end) {
        // Blanks in a row, or at either end, leave empty parts that yield no word.
        if (end > start) {
            // Only the first word of the first run still counts as the start of the text, hence
            // the test of words.empty().
            for (auto& word : pre_tokenizer_.tokenize(run.substr(start, end - start), first_run && words.empty())) {
                words.push_back(std::move(word));
            }
        }
    };
    for (size_t pos = 0; pos < run.size();) {
        utf8proc_int32_t code_point = -1;
        const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(run.data()) + pos,
                                                    static_cast<utf8proc_ssize_t>(run.size() - pos), &code_point);
        // An invalid byte is stepped over singly and stays part of the word around it.
        const size_t length = n > 0 ? static_cast<size_t>(n) : 1;
        if (n > 0 && is_unicode_whitespace(code_point)) {
            flush(pos);
            // The blank itself belongs to no part; the mark put in by the Metaspace step stands
            // for it.
            start = pos + length;
        }
        pos += length;
    }
    flush(run.size());
    return words;
}

// Leaves status_ at 1 for an empty list and at 3 for a failed build. The vector is sorted in
// place, so the caller's order is lost.
void T5UniGramTokenizer::BuildTrie(std::vector<std::pair<std::string, int>>* pieces) {
    if (status_ != 0) {
        return;
    }
    if (pieces->empty()) {
        status_ = 1;
        return;
    }
    // Darts needs its keys in ascending byte order, which is how std::string compares.
    std::sort(pieces->begin(), pieces->end());
    std::vector<const char*> keys(pieces->size());
    std::vector<int> values(pieces->size());
    for (size_t i = 0; i < pieces->size(); ++i) {
        // These pointers reach into the strings of `pieces`, which must not change until build()
        // has returned.
        keys[i]   = (*pieces)[i].first.c_str();
        values[i] = (*pieces)[i].second;
    }
    trie_ = std::make_unique<T5Trie>();
    // The null lengths argument makes Darts read the keys as NUL-terminated; the values are the
    // token ids that traverse() gives back.
    if (trie_->build(keys.size(), keys.data(), nullptr, values.data()) != 0) {
        status_ = 3;
    }
}

// Takes the length from the upper four bits of the first byte: 0xC3 gives index 12 and length 2,
// 0xE2 gives 14 and 3. A stray continuation byte counts as 1, so the length is at least 1 and the
// caller's loop moves on.
size_t T5UniGramTokenizer::OneCharLen(const char* src) const {
    static const size_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lengths[(static_cast<unsigned char>(*src) & 0xFF) >> 4];
}

// A Viterbi search over byte positions: nodes[e] holds the best-scoring way to cover the first e
// bytes and where its last piece starts. With "a" at -1, "b" at -1.5 and "ab" at -2, position 2 is
// offered -2 by "ab" and later -2.5 by "a" and "b", so "ab" stays.
std::vector<std::pair<std::string, int>> T5UniGramTokenizer::EncodeOptimized(const std::string& word) const {
    std::vector<std::pair<std::string, int>> out;
    if (status_ != 0 || word.empty()) {
        return out;
    }
    struct Node {
        int id      = -1;
        double score = 0.0;
        int start   = -1;
    };
    const size_t n        = word.size();
    const double unk_score = min_score_ - unk_penalty_;
    // One node more than bytes: node 0 is the empty start with score 0, and node n is the finished
    // word.
    std::vector<Node> nodes(n + 1);
    auto offer = [&](size_t end, int id, double score, size_t start) {
        Node& node = nodes[end];
        // A start of -1 means not reached yet; without that test the default score of 0 would beat
        // negative offers. On equal scores the earlier offer stays, which is the one with the
        // longer last piece, as s only grows.
        if (node.start == -1 || score > node.score) {
            node = Node{id, score, static_cast<int>(start)};
        }
    };
    // Moves by whole characters. Each position visited has been reached before, because every
    // round offers a path to the next one, by a piece or as unknown.
    for (size_t s = 0; s < n;) {
        // A character cut off at the end of the word is limited to the bytes that are left.
        const size_t len  = std::min(OneCharLen(word.data() + s), n - s);
        const double base = nodes[s].score;
        bool covered      = false;
        // Keeps the place in the trie between calls, so each call follows just one more byte and
        // no prefix is walked again.
        size_t node_pos   = 0;
        for (size_t e = s; e < n;) {
            size_t key_pos = e;
            // One byte further along the trie: -2 no transition, -1 no key ends here.
            const int value = trie_->traverse(word.data(), node_pos, key_pos, e + 1);
            if (value == -2) {
                break;
            }
            ++e;
            if (value >= 0) {
                offer(e, value, base + GetScoreInlined(value), s);
                // Only a piece of exactly one character counts as covering it; a longer one leaves
                // the next position without a path.
                if (e - s == len) {
                    covered = true;
                }
            }
        }
        if (!covered) {
            // If "ab" at -2 is the only piece and unk_penalty_ is 10, "a" is offered as unknown
            // with -12, so position 1 is reached. Position 2 keeps the -2 of "ab" against -24 for
            // two unknown characters.
            offer(s + len, unk_token_id_, base + unk_score, s);
        }
        s += len;
    }
    // The best path from its end back, then in text order.
    std::vector<size_t> ends;
    // Each start lies before its end, so following the links from n comes down to 0.
    for (size_t e = n; e > 0; e = static_cast<size_t>(nodes[e].start)) {
        ends.push_back(e);
    }
    std::reverse(ends.begin(), ends.end());
    for (const size_t e : ends) {
        const Node& node = nodes[e];
        const auto start = static_cast<size_t>(node.start);
        // A run of unknown characters is one <unk> carrying all their bytes.
        if (node.id == unk_token_id_ && !out.empty() && out.back().second == unk_token_id_) {
            // Two unknown characters in a row thus yield one id, with the text of both.
            out.back().first.append(word, start, e - start);
        } else {
            out.emplace_back(word.substr(start, e - start), node.id);
        }
    }
    return out;
}

std::string T5UniGramTokenizer::normalize(const std::string& text) const { return normalizer_.normalize(text); }

// Both ways out return true, and `error` is only cleared. No end token is appended here, whatever
// add_eos_ says; markers come out only where the text or the callback puts them.
bool T5UniGramTokenizer::encode(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special,
                                std::string* error) {
    ids.clear();
    if (error != nullptr) {
        error->clear();
    }
    if (text.empty()) {
        return true;
    }
    // Added tokens are cut out of the raw text; the runs between them are
    // normalized and marked each on its own.
    std::vector<std::string> pieces = split_with_special_tokens(text, special_tokens_);
    // The result is gathered apart from `ids`, which stays empty until the end.
    std::vector<int> collected;
    std::vector<std::string> texts;
    bool first_run = true;
    for (auto& piece : pieces) {
        if (is_special_token(piece)) {
            // Text after a special token is no longer the start, so under Prepend::first "a</s>b"
            // gives "▁a", the end token and "b".
            first_run = false;
            // The callback goes first and gets the ids collected so far. When it returns true, the
            // token is taken as handled and no id is added here.
            if (on_special && on_special(piece, collected)) {
                texts.push_back(piece);
                continue;
            }
            const auto added = added_tokens_.find(piece);
            if (added != added_tokens_.end()) {
                collected.push_back(added->second);
                texts.push_back(piece);
                continue;
            }
            // For markers the description does not list among its added tokens; their ids come
            // from the constructor, or from unk_id.
            const std::pair<const std::string*, int> markers[] = {
                {&unk_token_, unk_token_id_}, {&eos_token_, eos_token_id_}, {&pad_token_, pad_token_id_}};
            for (const auto& marker : markers) {
                if (piece == *marker.first) {
                    collected.push_back(marker.second);
                    texts.push_back(piece);
                    break;
                }
            }
            continue;
        }
        // Normalizing comes first so that blanks it produces are also split at and marked.
        for (const std::string& word : PreTokenize(normalize(piece), first_run)) {
            for (auto& token : EncodeOptimized(word)) {
                collected.push_back(token.second);
                texts.push_back(std::move(token.first));
            }
        }
        first_run = false;
    }
    // `texts` is used only for this log line and has no effect on the ids.
    if (!texts.empty()) {
        std::string list = "[";
        for (const auto& token : texts) {
            list += "\"" + token + "\", ";
        }
        list += "]";
        LOG_VERBOSE("split prompt \"%s\" to tokens %s", escape_newlines(text).c_str(),
                    escape_newlines(list).c_str());
    }
    ids = std::move(collected);
    return true;
}

// Gives the piece as stored, with its mark. Ids outside the vocabulary, such as added tokens
// numbered after it, give an empty string.
std::string T5UniGramTokenizer::decode_token(int id) const {
    if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) {
        return "";
    }
    return pieces_[static_cast<size_t>(id)].first;
}
