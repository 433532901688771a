#include "tokenizers/t5_unigram_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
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

class T5Trie : public Darts::DoubleArray {};

std::string load_t5_tokenizer_json() { return std::string(t5_tokenizer_json_str, t5_tokenizer_json_str_end); }

std::string load_umt5_tokenizer_json() {
    return std::string(umt5_tokenizer_json_str, umt5_tokenizer_json_str_end);
}

std::string MetaspacePreTokenizer::tokenize(const std::string& text) const {
    std::string out = add_prefix_space_ ? replacement_ : std::string();
    std::istringstream stream(text);
    std::string field;
    bool first = true;
    while (std::getline(stream, field, ' ')) {
        if (!first) {
            out += replacement_;
        }
        out += field;
        first = false;
    }
    return out;
}

T5UniGramTokenizer::T5UniGramTokenizer(bool is_umt5)
    : T5UniGramTokenizer(is_umt5, is_umt5 ? load_umt5_tokenizer_json() : load_t5_tokenizer_json()) {}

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
        // Distinct from a malformed description: the build carries none.
        LOG_ERROR("%s tokenizer: this build carries no tokenizer description (configure with %s)", name,
                  is_umt5 ? "VX_UMT5_TOKENIZER_JSON" : "VX_T5_TOKENIZER_JSON");
        throw std::runtime_error(std::string(name) + " tokenizer: no tokenizer description built in");
    }

    InitializePieces(description);
    for (const auto& piece : pieces_) {
        min_score_ = std::min(min_score_, piece.second);
    }
    std::vector<std::pair<std::string, int>> keys;
    keys.reserve(pieces_.size());
    for (size_t i = 0; i < pieces_.size(); ++i) {
        keys.emplace_back(pieces_[i].first, static_cast<int>(i));
    }
    BuildTrie(&keys);

    if (status_ != 0) {
        const char* reason = status_ == 1   ? "the description holds no pieces"
                             : status_ == 3 ? "the piece trie could not be built"
                                            : "the description is malformed";
        LOG_ERROR("%s tokenizer: %s (status %d)", name, reason, status_);
        throw std::runtime_error(std::string(name) + " tokenizer: " + reason);
    }
}

T5UniGramTokenizer::T5UniGramTokenizer(T5UniGramTokenizer&&) noexcept            = default;
T5UniGramTokenizer& T5UniGramTokenizer::operator=(T5UniGramTokenizer&&) noexcept = default;
T5UniGramTokenizer::~T5UniGramTokenizer()                                        = default;

void T5UniGramTokenizer::InitializePieces(const std::string& description) {
    nlohmann::json data;
    try {
        data = nlohmann::json::parse(description, nullptr, true, false);
    } catch (const nlohmann::json::exception&) {
        status_ = 5;
        return;
    }
    if (!data.is_object() || !data.contains("model") || !data["model"].is_object() ||
        !data["model"].contains("vocab")) {
        status_ = 5;
        return;
    }
    const nlohmann::json& model = data.at("model");
    if (model.contains("unk_id")) {
        // A token id: an integer from 0 to the int range, checked before it is converted.
        const nlohmann::json& unk_id = model.at("unk_id");
        constexpr int64_t     kMaxId = std::numeric_limits<int>::max();
        const bool in_range = unk_id.is_number_unsigned() ? unk_id.get<uint64_t>() <= (uint64_t)kMaxId
                                                          : unk_id.is_number_integer() && unk_id.get<int64_t>() >= 0 &&
                                                                unk_id.get<int64_t>() <= kMaxId;
        if (!in_range) {
            status_ = 5;
            return;
        }
        unk_token_id_ = static_cast<int>(unk_id.get<int64_t>());
    }
    const auto pre = data.find("pre_tokenizer");
    if (pre == data.end() || !pre->is_object() || !pre->contains("replacement") ||
        !pre->at("replacement").is_string() || !pre->contains("add_prefix_space") ||
        !pre->at("add_prefix_space").is_boolean()) {
        status_ = 5;
        return;
    }
    replacement_      = pre->at("replacement").get<std::string>();
    add_prefix_space_ = pre->at("add_prefix_space").get<bool>();
    pre_tokenizer_    = MetaspacePreTokenizer(replacement_, add_prefix_space_);

    const auto& vocab = model["vocab"];
    if (!vocab.is_array()) {
        status_ = 5;
        return;
    }
    for (const auto& entry : vocab) {
        // A score beyond the float range has no float to become.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_float() ||
            std::fabs(entry[1].get<double>()) > std::numeric_limits<float>::max()) {
            status_ = 5;
            return;
        }
        std::string text = entry[0].get<std::string>();
        if (text.empty()) {
            text = "<empty_token>";
        }
        pieces_.emplace_back(std::move(text), entry[1].get<float>());
    }
}

void T5UniGramTokenizer::BuildTrie(std::vector<std::pair<std::string, int>>* pieces) {
    if (status_ != 0) {
        return;
    }
    if (pieces->empty()) {
        status_ = 1;
        return;
    }
    std::sort(pieces->begin(), pieces->end());
    std::vector<const char*> keys(pieces->size());
    std::vector<int> values(pieces->size());
    for (size_t i = 0; i < pieces->size(); ++i) {
        keys[i]   = (*pieces)[i].first.c_str();
        values[i] = (*pieces)[i].second;
    }
    trie_ = std::make_unique<T5Trie>();
    if (trie_->build(keys.size(), keys.data(), nullptr, values.data()) != 0) {
        status_ = 3;
    }
}

size_t T5UniGramTokenizer::OneCharLen(const char* src) const {
    static const size_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lengths[(static_cast<unsigned char>(*src) & 0xFF) >> 4];
}

std::vector<std::pair<std::string, int>> T5UniGramTokenizer::EncodeOptimized(const std::string& word) const {
    std::vector<std::pair<std::string, int>> out;
    if (status_ != 0 || word.empty()) {
        return out;
    }
    struct Node {
        int id      = -1;
        float score = 0.0f;
        int start   = -1;
    };
    const size_t n        = word.size();
    const float unk_score = min_score_ - unk_penalty_;
    std::vector<Node> nodes(n + 1);
    auto offer = [&](size_t end, int id, float score, size_t start) {
        Node& node = nodes[end];
        if (node.start == -1 || score > node.score) {
            node = Node{id, score, static_cast<int>(start)};
        }
    };
    for (size_t s = 0; s < n;) {
        const size_t len  = std::min(OneCharLen(word.data() + s), n - s);
        const float base  = nodes[s].score;
        bool covered      = false;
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
                if (e - s == len) {
                    covered = true;
                }
            }
        }
        if (!covered) {
            offer(s + len, unk_token_id_, base + unk_score, s);
        }
        s += len;
    }
    for (size_t e = n; e > 0;) {
        const Node& node = nodes[e];
        const auto start = static_cast<size_t>(node.start);
        out.emplace_back(word.substr(start, e - start), node.id);
        e = start;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string T5UniGramTokenizer::normalize(const std::string& text) const {
    static const std::regex blanks(" {2,}");
    return std::regex_replace(text, blanks, " ");
}

bool T5UniGramTokenizer::encode(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special,
                                std::string* error) {
    ids.clear();
    if (error != nullptr) {
        error->clear();
    }
    const std::string normalized = normalize(text);
    if (normalized.empty()) {
        return true;
    }
    std::vector<std::string> pieces = split_with_special_tokens(normalized, special_tokens_);
    if (pieces.empty()) {
        pieces.push_back(normalized);
    }
    std::vector<int> collected;
    std::vector<std::string> texts;
    for (auto& piece : pieces) {
        if (is_special_token(piece)) {
            if (on_special && on_special(piece, collected)) {
                texts.push_back(piece);
                continue;
            }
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
        for (auto& token : EncodeOptimized(pre_tokenizer_.tokenize(piece))) {
            collected.push_back(token.second);
            texts.push_back(std::move(token.first));
        }
    }
    std::string list = "[";
    for (const auto& token : texts) {
        list += "\"" + token + "\", ";
    }
    list += "]";
    LOG_VERBOSE("split prompt \"%s\" to tokens %s", escape_newlines(text).c_str(), escape_newlines(list).c_str());
    ids = std::move(collected);
    return true;
}

std::string T5UniGramTokenizer::decode_token(int id) const {
    if (id < 0 || static_cast<size_t>(id) >= pieces_.size() || pieces_[static_cast<size_t>(id)].first == "<empty_token>") {
        return "";
    }
    return pieces_[static_cast<size_t>(id)].first;
}
