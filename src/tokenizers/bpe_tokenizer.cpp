#include "tokenizers/bpe_tokenizer.h"

#include <array>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/util.h"
#include "ggml.h"

namespace {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_utf8(const std::u32string& text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        append_utf8(out, c);
    }
    return out;
}

constexpr int kNoToken = INT_MIN;

uint64_t pair_key(int first, int second) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(first)) << 32) | static_cast<uint32_t>(second);
}

bool fail(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

} // namespace

std::set<SymbolPair> get_pairs(const std::vector<std::u32string>& symbols) {
    std::set<SymbolPair> pairs;
    for (size_t i = 1; i < symbols.size(); ++i) {
        pairs.emplace(symbols[i - 1], symbols[i]);
    }
    return pairs;
}

namespace {

// An open-addressing table from 64-bit keys to values, sized once for its
// entries; the hot lookups of merging go through it. All-ones is never a key.
template <typename Value>
class FlatTable {
public:
    void reserve(size_t count) {
        size_t capacity = 16;
        shift_          = 60;
        while (capacity < count * 2) {
            capacity *= 2;
            --shift_;
        }
        keys_.assign(capacity, kEmpty);
        values_.assign(capacity, Value());
        mask_ = capacity - 1;
    }
    // Keeps the first value of a key.
    void insert(uint64_t key, const Value& value) {
        size_t slot = slot_of(key);
        while (keys_[slot] != kEmpty && keys_[slot] != key) {
            slot = (slot + 1) & mask_;
        }
        if (keys_[slot] == kEmpty) {
            keys_[slot]   = key;
            values_[slot] = value;
        }
    }
    const Value* find(uint64_t key) const {
        for (size_t slot = slot_of(key);; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key) {
                return &values_[slot];
            }
            if (keys_[slot] == kEmpty) {
                return nullptr;
            }
        }
    }

private:
    static constexpr uint64_t kEmpty = ~0ULL;
    // The top bits of a multiplicative hash, which every key bit reaches.
    size_t slot_of(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_); }
    std::vector<uint64_t> keys_;
    std::vector<Value> values_;
    size_t mask_ = 0;
    int shift_   = 60;
};

struct MergeResult {
    int rank   = INT_MAX;
    int merged = -1;
};

} // namespace

// Every symbol of the vocabulary and the merges gets a small integer, so that
// merging compares and looks up integers instead of strings.
struct BPETokenizer::MergeIndex {
    std::string suffix_utf8;                     // end-of-word suffix the index was built with
    std::u32string suffix;
    std::unordered_map<std::u32string, int> ids; // symbol text -> interned id
    std::vector<std::u32string> texts;           // interned id -> symbol text
    std::vector<std::string> utf8;               // interned id -> symbol text in UTF-8
    std::vector<int> vocab;                      // interned id -> token id, kNoToken when none
    FlatTable<MergeResult> merges;               // (first, second) -> rank and merged id
    FlatTable<int> chars;                        // one-character symbols
    FlatTable<int> last_chars;                   // one character followed by the suffix
    std::array<std::u32string, 256> byte_chars;  // byte-level form of each byte
    std::array<int, 256> byte_tokens;            // token id of "<0xHH>", kNoToken when none

    int intern(const std::u32string& text) {
        auto [it, added] = ids.emplace(text, static_cast<int>(texts.size()));
        if (added) {
            texts.push_back(text);
            utf8.push_back(to_utf8(text));
            vocab.push_back(kNoToken);
        }
        return it->second;
    }
};

BPETokenizer::BPETokenizer(const std::string& pre_split_pattern) {
    if (pre_split_pattern.empty()) {
        return;
    }
    auto regex = std::make_unique<vx::Regex>();
    std::string error;
    if (!regex->compile(pre_split_pattern, &error)) {
        throw std::runtime_error("invalid tokenizer regex: " + error);
    }
    pre_split_regex_ = std::move(regex);
}

BPETokenizer::~BPETokenizer() = default;

std::vector<std::pair<int, std::u32string>> BPETokenizer::bytes_to_unicode() {
    std::vector<std::pair<int, std::u32string>> table;
    table.reserve(256);
    std::array<bool, 256> printable{};
    for (int b = 0; b < 256; ++b) {
        printable[b] = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        if (printable[b]) {
            table.emplace_back(b, std::u32string(1, static_cast<char32_t>(b)));
        }
    }
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
        if (!printable[b]) {
            table.emplace_back(b, std::u32string(1, next++));
        }
    }
    return table;
}

std::vector<std::u32string> BPETokenizer::split_utf32(const std::string& text, char32_t delimiter) {
    const std::u32string all = utf8_to_utf32(text);
    std::vector<std::u32string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = all.find(delimiter, start);
        if (end == std::u32string::npos) {
            return lines;
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
}

void BPETokenizer::load_byte_table() {
    for (auto& [byte, character] : bytes_to_unicode()) {
        byte_encoder_[byte] = character;
    }
    index_.reset();
}

void BPETokenizer::load_merges(const std::vector<std::u32string>& lines) {
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::u32string& line = lines[k];
        const size_t blank         = line.find(U' ');
        SymbolPair merge           = blank == std::u32string::npos
                                         ? SymbolPair(line, line)
                                         : SymbolPair(line.substr(0, blank), line.substr(blank + 1));
        bpe_ranks_[std::move(merge)] = static_cast<int>(k);
    }
    index_.reset();
}

std::u32string BPETokenizer::merged_symbol(const std::u32string& line) {
    const size_t blank = line.find(U' ');
    return blank == std::u32string::npos ? line + line : line.substr(0, blank) + line.substr(blank + 1);
}

void BPETokenizer::load_vocab(const std::vector<std::u32string>& symbols) {
    for (size_t i = 0; i < symbols.size(); ++i) {
        add_vocab_entry(symbols[i], static_cast<int>(i));
    }
}

void BPETokenizer::load_vocab_json(const std::string& json_text) {
    const nlohmann::json vocab = nlohmann::json::parse(json_text, nullptr, false);
    if (vocab.is_discarded() || !vocab.is_object()) {
        GGML_ABORT("invalid vocab json str");
    }
    for (const auto& [key, value] : vocab.items()) {
        if (!value.is_number_integer()) {
            GGML_ABORT("invalid vocab json str");
        }
        add_vocab_entry(utf8_to_utf32(key), value.get<int>());
    }
}

void BPETokenizer::add_vocab_entry(const std::u32string& symbol, int id) {
    encoder_[symbol] = id;
    decoder_[id]     = symbol;
    index_.reset();
}

const BPETokenizer::MergeIndex& BPETokenizer::index() const {
    if (index_ && index_->suffix_utf8 == end_of_word_suffix_) {
        return *index_;
    }
    auto index         = std::make_unique<MergeIndex>();
    index->suffix_utf8 = end_of_word_suffix_;
    index->suffix      = utf8_to_utf32(end_of_word_suffix_);
    const std::u32string& suffix = index->suffix;
    for (const auto& [text, id] : encoder_) {
        const int symbol     = index->intern(text);
        index->vocab[symbol] = id;
    }
    std::vector<std::pair<uint64_t, MergeResult>> merges;
    merges.reserve(bpe_ranks_.size());
    for (const auto& [merge, rank] : bpe_ranks_) {
        const int first  = index->intern(merge.first);
        const int second = index->intern(merge.second);
        const int merged = index->intern(merge.first + merge.second);
        merges.push_back({pair_key(first, second), {rank, merged}});
    }
    index->merges.reserve(merges.size());
    for (const auto& [key, result] : merges) {
        index->merges.insert(key, result);
    }
    index->chars.reserve(index->texts.size());
    index->last_chars.reserve(index->texts.size());
    for (size_t id = 0; id < index->texts.size(); ++id) {
        const std::u32string& text = index->texts[id];
        if (text.size() == 1) {
            index->chars.insert(text[0], static_cast<int>(id));
        }
        if (text.size() == 1 + suffix.size() && text.compare(1, suffix.size(), suffix) == 0) {
            index->last_chars.insert(text[0], static_cast<int>(id));
        }
    }
    for (int b = 0; b < 256; ++b) {
        const auto mapped    = byte_encoder_.find(b);
        index->byte_chars[b] = mapped != byte_encoder_.end() ? mapped->second : std::u32string();
        char name[8];
        std::snprintf(name, sizeof(name), "<0x%02X>", b);
        const auto token      = encoder_.find(utf8_to_utf32(name));
        index->byte_tokens[b] = token != encoder_.end() ? token->second : kNoToken;
    }
    index_ = std::move(index);
    return *index_;
}

void BPETokenizer::merge(const std::u32string& word, std::vector<Symbol>& symbols) const {
    const MergeIndex& ix = index();
    symbols.clear();
    for (size_t i = 0; i < word.size(); ++i) {
        const int* found = (i + 1 < word.size() ? ix.chars : ix.last_chars).find(word[i]);
        symbols.push_back({found != nullptr ? *found : -1, word[i]});
    }
    // pairs[i]: the merge of symbols i and i + 1, if any. Merging the
    // lowest-ranked pair changes nothing before its first occurrence, so
    // only the pairs from there on are looked up again.
    auto lookup = [&ix](const Symbol& first, const Symbol& second) {
        if (first.id < 0 || second.id < 0) {
            return MergeResult();
        }
        const MergeResult* found = ix.merges.find(pair_key(first.id, second.id));
        return found != nullptr ? *found : MergeResult();
    };
    std::vector<MergeResult> pairs;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
        pairs.push_back(lookup(symbols[i], symbols[i + 1]));
    }
    while (symbols.size() > 1) {
        size_t best = 0;
        for (size_t i = 1; i < pairs.size(); ++i) {
            if (pairs[i].rank < pairs[best].rank) {
                best = i;
            }
        }
        if (pairs[best].merged < 0) {
            break;
        }
        const int first  = symbols[best].id;
        const int second = symbols[best + 1].id;
        const int result = pairs[best].merged;
        size_t out       = best;
        for (size_t i = best; i < symbols.size(); ++i, ++out) {
            if (i + 1 < symbols.size() && symbols[i].id == first && symbols[i + 1].id == second) {
                symbols[out] = {result, 0};
                ++i;
            } else {
                symbols[out] = symbols[i];
            }
        }
        symbols.resize(out);
        pairs.resize(symbols.size() - 1);
        for (size_t i = best > 0 ? best - 1 : 0; i + 1 < symbols.size(); ++i) {
            pairs[i] = lookup(symbols[i], symbols[i + 1]);
        }
    }
}

std::u32string BPETokenizer::symbol_text(const std::vector<Symbol>& symbols, size_t i) const {
    if (symbols[i].id >= 0) {
        return index_->texts[symbols[i].id];
    }
    std::u32string text(1, symbols[i].ch);
    if (i + 1 == symbols.size()) {
        text += index_->suffix;
    }
    return text;
}

std::vector<std::u32string> BPETokenizer::bpe(const std::u32string& word) const {
    std::vector<Symbol> symbols;
    merge(word, symbols);
    std::vector<std::u32string> texts;
    texts.reserve(symbols.size());
    for (size_t i = 0; i < symbols.size(); ++i) {
        texts.push_back(symbol_text(symbols, i));
    }
    return texts;
}

bool BPETokenizer::token_split(const std::string& text, std::vector<std::string>& pieces, std::string* error) const {
    pieces.clear();
    if (error != nullptr) {
        error->clear();
    }
    if (!pre_split_regex_) {
        if (!text.empty()) {
            pieces.push_back(text);
        }
        return true;
    }
    std::vector<std::pair<size_t, size_t>> matches;
    if (!pre_split_regex_->find_matches(text, matches, error)) {
        return false;
    }
    for (const auto& [start, end] : matches) {
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
    }
    return true;
}

bool BPETokenizer::encode(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special,
                          std::string* error) {
    ids.clear();
    if (error != nullptr) {
        error->clear();
    }
    if (!is_valid_utf8(text)) {
        return fail(error, "prompt is not valid UTF-8");
    }
    const std::string working = normalize_before_split_ ? normalize(text) : text;
    if (!is_valid_utf8(working)) {
        return fail(error, "normalized prompt is not valid UTF-8");
    }
    const MergeIndex& ix = index();
    std::vector<int> out;
    std::string log_list = "[";
    auto log_token       = [&log_list](const std::string& token) {
        log_list += '"';
        log_list += token;
        log_list += "\", ";
    };

    std::vector<std::string> pieces;
    std::u32string word;
    std::vector<Symbol> symbols;
    for (std::string& segment : split_with_special_tokens(working, special_tokens_)) {
        if (is_special_token(segment)) {
            if (!is_valid_utf8(segment)) { // a special token cutting a character apart
                return fail(error, "special token \"" + segment + "\" splits the prompt inside a character");
            }
            if (!(on_special && on_special(segment, out))) {
                const auto found = encoder_.find(utf8_to_utf32(segment));
                out.push_back(found != encoder_.end() ? found->second : 0);
            }
            log_token(segment);
            continue;
        }
        if (!token_split(segment, pieces, error)) {
            return false;
        }
        for (std::string& piece : pieces) {
            if (on_special && on_special(piece, out)) {
                log_token(piece);
                continue;
            }
            const std::string p = normalize_before_split_ ? piece : normalize(piece);
            word.clear();
            if (byte_level_) {
                for (unsigned char b : p) {
                    word += ix.byte_chars[b];
                }
            } else {
                if (!is_valid_utf8(p)) {
                    return fail(error, "normalized prompt is not valid UTF-8");
                }
                word = utf8_to_utf32(p);
            }
            if (word.empty()) {
                continue;
            }
            merge(word, symbols);
            for (size_t i = 0; i < symbols.size(); ++i) {
                const int id = symbols[i].id;
                if (id >= 0 && ix.vocab[id] != kNoToken) {
                    out.push_back(ix.vocab[id]);
                    log_token(ix.utf8[id]);
                    continue;
                }
                const std::string symbol = to_utf8(symbol_text(symbols, i));
                if (byte_fallback_) {
                    for (unsigned char b : symbol) {
                        out.push_back(ix.byte_tokens[b] != kNoToken ? ix.byte_tokens[b] : unk_token_id_);
                        char name[8];
                        std::snprintf(name, sizeof(name), "<0x%02X>", b);
                        log_token(name);
                    }
                } else {
                    out.push_back(unk_token_id_);
                    log_token(symbol);
                }
            }
        }
    }
    log_list += "]";
    LOG_VERBOSE("split prompt \"%s\" to %zu tokens %s", escape_newlines(text).c_str(), out.size(),
                escape_newlines(log_list).c_str());
    ids = std::move(out);
    return true;
}

std::string BPETokenizer::decode_token(int id) const { return to_utf8(decoder_.at(id)); }
