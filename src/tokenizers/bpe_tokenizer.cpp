/*
 * Turns text into token ids by byte-pair merging and turns a single id back into its text. Loading
 * gives each distinct symbol of the vocabulary and the merge rules one number, so merging compares
 * integers instead of strings. Encoding normalizes the text, separates special tokens, splits the
 * rest with the optional regex, merges the characters of each piece and translates the surviving
 * symbols to ids. The per-character lookups are derived from the vocabulary on first use and
 * dropped by each load, so loading has to be finished before several threads start to encode.
 */
#include "tokenizers/bpe_tokenizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/util.h"
#include "ggml.h"

namespace {

// Picks the sequence length by code point range: the lead byte carries the top bits and each
// following byte six more. U+20AC takes the three-byte branch: 0x20AC >> 12 is 2, giving E2, the
// middle six bits are 2, giving 82, and the low six are 0x2C, giving AC.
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

std::string to_utf8(std::u32string_view text) {
    std::string out;
    // One byte per character is the minimum; text beyond ASCII grows the string further.
    out.reserve(text.size());
    for (char32_t c : text) {
        append_utf8(out, c);
    }
    return out;
}

// Marks a symbol without a token. It is not -1 or 0 because the JSON loader accepts negative ids
// and 0 is an ordinary id.
constexpr int kNoToken = INT_MIN;

// Packs two symbol numbers into one key, order included: (3, 5) becomes 0x0000000300000005 and (5,
// 3) a different key. The casts through uint32_t keep a negative second value from spreading its
// sign bits over the first.
uint64_t pair_key(int first, int second) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(first)) << 32) | static_cast<uint32_t>(second);
}

// Returns false so that a caller can report and leave in one statement; a null error just drops
// the message.
bool fail(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

} // namespace

// Collects the distinct adjacent pairs. A repeated pair appears once, and fewer than two symbols
// give an empty set, since the loop starts at the second one.
std::set<SymbolPair> get_pairs(const std::vector<std::u32string>& symbols) {
    std::set<SymbolPair> pairs;
    for (size_t i = 1; i < symbols.size(); ++i) {
        pairs.emplace(symbols[i - 1], symbols[i]);
    }
    return pairs;
}

// The tables hold members of the tokenizer's records, so they need a name of
// their own (an anonymous namespace would give those records internal parts).
namespace bpe_tables {

// An open-addressing table from 64-bit keys to values that doubles when half
// full; the hot lookups of loading and merging go through it. All-ones is
// never a key.
template <typename Value>
class FlatTable {
public:
    // The capacity has to be a power of two, as probing wraps around with a mask.
    FlatTable() { rehash(16); }
    size_t size() const { return count_; }
    // Sets the value of a key, adding the key when absent.
    void assign(uint64_t key, const Value& value) {
        // Keeps at least half the slots empty, which is what ends the probe loop for an absent
        // key. With 16 slots the ninth key gives 9 * 2 = 18 > 16 and doubles to 32. The test runs
        // before the lookup, so overwriting a key in a half-full table may also double it.
        if ((count_ + 1) * 2 > keys_.size()) {
            rehash(keys_.size() * 2);
        }
        const size_t slot = find_slot(key);
        if (keys_[slot] == kEmpty) {
            keys_[slot] = key;
            ++count_;
        }
        values_[slot] = value;
    }
    // The returned pointer goes straight into the value array, so it holds only until the next
    // assign(), which may move the values.
    const Value* find(uint64_t key) const {
        const size_t slot = find_slot(key);
        return keys_[slot] == key ? &values_[slot] : nullptr;
    }

private:
    static constexpr uint64_t kEmpty = ~0ULL;
    // The top bits of a multiplicative hash, which every key bit reaches.
    size_t find_slot(uint64_t key) const {
        // Linear probing: returns the slot holding the key or the first empty one after its hash
        // position. Callers tell the two apart by comparing the stored key.
        size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
        while (keys_[slot] != kEmpty && keys_[slot] != key) {
            slot = (slot + 1) & (keys_.size() - 1);
        }
        return slot;
    }
    void rehash(size_t capacity) {
        std::vector<uint64_t> keys(capacity, kEmpty);
        std::vector<Value> values(capacity);
        // The new arrays become the members first because find_slot() works on the members; the
        // locals then hold the old contents to copy over.
        keys.swap(keys_);
        values.swap(values_);
        // Leaves as many top bits as the capacity needs for an index: 32 slots halve five times to
        // reach 1, so the shift becomes 59 and the hash yields 0 to 31. It must be set before the
        // reinsertion below.
        shift_ = 64;
        for (size_t c = capacity; c > 1; c >>= 1) {
            --shift_;
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != kEmpty) {
                const size_t slot = find_slot(keys[i]);
                keys_[slot]       = keys[i];
                values_[slot]     = values[i];
            }
        }
    }
    std::vector<uint64_t> keys_;
    std::vector<Value> values_;
    size_t count_ = 0;
    int shift_    = 60;
};

// A lower rank merges earlier. The defaults only fill empty table slots.
struct MergeResult {
    int rank   = INT_MAX;
    int merged = -1;
};

// Widening through uint32_t keeps the upper half zero. Id -1 thus becomes 0x00000000FFFFFFFF and
// not the all-ones key that marks an empty slot.
uint64_t token_key(int id) { return static_cast<uint32_t>(id); }

} // namespace bpe_tables

// The interned symbols, back to back in one buffer, with an open-addressing
// index over their texts; the vocabulary and the merge ranks refer to them by
// number.
struct BPETokenizer::Vocabulary {
    // Views returned by text() point into this buffer, so interning another symbol can invalidate
    // them.
    std::u32string chars;
    // Holds one entry more than there are symbols; the leading 0 lets the first symbol be read
    // like the others.
    std::vector<uint32_t> starts{0};  // symbol i spans chars[starts[i], starts[i + 1])
    std::vector<int> slots;           // index by text hash: symbol or -1
    // Has one entry per symbol, so its length is also the number of symbols. Parts and results of
    // merge rules get an entry even when the vocabulary gives them no id.
    std::vector<int> tokens;          // symbol -> token id, kNoToken when none
    size_t token_count = 0;
    bpe_tables::FlatTable<int> decoder;                    // token id -> symbol
    bpe_tables::FlatTable<bpe_tables::MergeResult> merges; // (first, second) -> rank and merged symbol

    // The slot count starts as a power of two and only doubles, as the masks in slot_of() require.
    Vocabulary() : slots(64, -1) {}

    size_t size() const { return tokens.size(); }
    std::u32string_view text(int symbol) const {
        return std::u32string_view(chars).substr(starts[symbol], starts[symbol + 1] - starts[symbol]);
    }
    // Returns the slot of the matching symbol, or the empty slot where it would be inserted. It
    // stops because intern() keeps at least half the slots empty.
    size_t slot_of(std::u32string_view text) const {
        const size_t mask = slots.size() - 1;
        size_t slot       = std::hash<std::u32string_view>()(text) & mask;
        while (slots[slot] >= 0 && this->text(slots[slot]) != text) {
            slot = (slot + 1) & mask;
        }
        return slot;
    }
    // An empty slot holds -1, so an unknown text yields -1 without a separate test.
    int find(std::u32string_view text) const { return slots[slot_of(text)]; }
    // `text` must not point into `chars`.
    int intern(std::u32string_view text) {
        size_t slot = slot_of(text);
        if (slots[slot] >= 0) {
            return slots[slot];
        }
        // Symbol 33 would take more than half of 64 slots (33 * 2 = 66), so the index doubles to
        // 128 first. Hashes are not stored and are computed again from the texts.
        if ((size() + 1) * 2 > slots.size()) {
            std::vector<int> old(slots.size() * 2, -1);
            old.swap(slots);
            for (int symbol : old) {
                if (symbol >= 0) {
                    slots[slot_of(this->text(symbol))] = symbol;
                }
            }
            // The slot found earlier belongs to the old mask and means nothing in the larger
            // index.
            slot = slot_of(text);
        }
        const int symbol = static_cast<int>(size());
        chars.append(text);
        starts.push_back(static_cast<uint32_t>(chars.size()));
        tokens.push_back(kNoToken);
        slots[slot] = symbol;
        return symbol;
    }
    // Both directions: a symbol keeps its last id, an id its last symbol.
    void set_token(int symbol, int id) {
        // Counts a symbol only when it gets its first id. If "a" is set to 5 and then to 9, the
        // count rises once, "a" encodes to 9, and both 5 and 9 decode to "a".
        token_count += tokens[symbol] == kNoToken;
        tokens[symbol] = id;
        decoder.assign(bpe_tables::token_key(id), symbol);
    }
};

// What merging looks up per character and byte, for the current vocabulary
// and end-of-word suffix.
struct BPETokenizer::Lookups {
    std::string suffix_utf8;                    // end-of-word suffix these were built for
    std::u32string suffix;
    bpe_tables::FlatTable<int> chars;           // one-character symbols
    bpe_tables::FlatTable<int> last_chars;      // one character followed by the suffix
    std::array<std::u32string, 256> byte_chars; // byte-level form of each byte
    std::array<int, 256> byte_tokens;           // token id of "<0xHH>", kNoToken when none
};

// An empty pattern leaves the regex unset, and token_split() then returns its text as one piece.
// An invalid pattern throws, so no tokenizer with an unusable regex comes into being.
BPETokenizer::BPETokenizer(const std::string& pre_split_pattern) : vocab_(std::make_unique<Vocabulary>()) {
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

// Defined here because destroying the nested records needs their complete types.
BPETokenizer::~BPETokenizer() = default;

// Gives each byte a visible character of its own. The 188 printable bytes map to themselves and
// come first in the list; the other 68 take the characters from U+0100 upwards in byte order.
// Space is the 33rd of those, so byte 32 becomes U+0120. The list is therefore not sorted by byte.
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

// Returns only pieces that end in the delimiter. With a newline, "a\nb\n" gives "a" and "b", while
// "a\nb" gives just "a"; empty lines are kept, so line positions stay usable as ranks or ids.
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
    changed();
}

// The position of a line is its rank, so the order of the input decides which pair merges first.
// "a b" at index 7 stores the pair (a, b) with rank 7 and the result "ab". A pair listed twice
// keeps the later rank.
void BPETokenizer::load_merges(const std::vector<std::u32string>& lines) {
    std::u32string merged;
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::u32string_view line = lines[k];
        const size_t blank             = line.find(U' ');
        // A line without a blank pairs the whole line with itself, as merged_symbol() does: "x"
        // stands for x followed by x, giving "xx". Otherwise only the first blank separates.
        const std::u32string_view first  = blank == std::u32string::npos ? line : line.substr(0, blank);
        const std::u32string_view second = blank == std::u32string::npos ? line : line.substr(blank + 1);
        merged.assign(first).append(second);
        const int a = vocab_->intern(first);
        const int b = vocab_->intern(second);
        vocab_->merges.assign(pair_key(a, b), {static_cast<int>(k), vocab_->intern(merged)});
    }
    changed();
}

std::u32string BPETokenizer::merged_symbol(const std::u32string& line) {
    const size_t blank = line.find(U' ');
    return blank == std::u32string::npos ? line + line : line.substr(0, blank) + line.substr(blank + 1);
}

// The position in the list is the id. A symbol listed twice encodes to its last position, while
// both positions decode to it.
void BPETokenizer::load_vocab(const std::vector<std::u32string>& symbols) {
    for (size_t i = 0; i < symbols.size(); ++i) {
        vocab_->set_token(vocab_->intern(symbols[i]), static_cast<int>(i));
    }
    changed();
}

namespace {

// Reads a flat JSON object of symbol -> integer id without building the
// document; anything else stops the read.
class VocabReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit VocabReader(std::function<void(const std::string&, int)> add) : add_(std::move(add)) {}
    // Only the outermost object is accepted: a nested one finds the depth already at 1 and ends
    // the parse.
    bool start_object(std::size_t) override { return depth_++ == 0; }
    bool end_object() override { return --depth_ == 0; }
    bool key(string_t& key) override {
        key_ = key;
        return true;
    }
    bool number_integer(number_integer_t value) override { return entry(value); }
    // Non-negative numbers arrive here and negative ones in number_integer(). The range is tested
    // before the cast, since a huge unsigned value could turn negative and pass as an id.
    bool number_unsigned(number_unsigned_t value) override {
        return value <= static_cast<number_unsigned_t>(INT_MAX) && entry(static_cast<number_integer_t>(value));
    }
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The depth test refuses a bare number at the top level, which has no key.
    bool entry(number_integer_t value) {
        if (depth_ != 1 || value < INT_MIN || value > INT_MAX) {
            return false;
        }
        add_(key_, static_cast<int>(value));
        return true;
    }
    std::function<void(const std::string&, int)> add_;
    std::string key_;
    int depth_ = 0;
};

} // namespace

// Entries reach the vocabulary while the text is still being parsed. Malformed JSON, or a value
// that is not an integer in int range, aborts the process, so no caller goes on with a half-filled
// vocabulary.
void BPETokenizer::load_vocab_json(const std::string& json_text) {
    VocabReader reader([this](const std::string& symbol, int id) {
        vocab_->set_token(vocab_->intern(utf8_to_utf32(symbol)), id);
    });
    if (!nlohmann::json::sax_parse(json_text, &reader)) {
        GGML_ABORT("invalid vocab json str");
    }
    changed();
}

void BPETokenizer::add_vocab_entry(const std::u32string& symbol, int id) {
    vocab_->set_token(vocab_->intern(symbol), id);
    changed();
}

// Counts symbols that have an id. Symbols known only from merge rules are left out, and a symbol
// given two ids counts once.
size_t BPETokenizer::vocab_size() const { return vocab_->token_count; }

// Returns -1 both for an unknown symbol and for one that only occurs in merge rules.
int BPETokenizer::vocab_id(const std::u32string& symbol) const {
    const int found = vocab_->find(symbol);
    return found >= 0 && vocab_->tokens[found] != kNoToken ? vocab_->tokens[found] : -1;
}

// Each method that alters the vocabulary, merges or byte table must end with this, or encoding
// would go on with outdated lookups. References handed out by lookups() die here.
void BPETokenizer::changed() { lookups_.reset(); }

const BPETokenizer::Lookups& BPETokenizer::lookups() const {
    // A tokenizer may be shared by conditioners on several threads: the first
    // encodes race to build the lookups.
    std::lock_guard<std::mutex> lock(lookups_mutex_);
    // The suffix is compared as well because it can change without a call to changed(). The
    // returned reference stays valid until the lookups are dropped or rebuilt for another suffix.
    if (lookups_ && lookups_->suffix_utf8 == end_of_word_suffix_) {
        return *lookups_;
    }
    auto lookups         = std::make_unique<Lookups>();
    lookups->suffix_utf8 = end_of_word_suffix_;
    lookups->suffix      = utf8_to_utf32(end_of_word_suffix_);
    const std::u32string_view suffix = lookups->suffix;
    const Vocabulary& v              = *vocab_;
    for (size_t id = 0; id < v.size(); ++id) {
        const std::u32string_view text = v.text(static_cast<int>(id));
        if (text.size() == 1) {
            lookups->chars.assign(text[0], static_cast<int>(id));
        }
        // With an empty suffix this condition equals the one above, so both tables get the same
        // entries and the last character needs no special handling in merge().
        if (text.size() == 1 + suffix.size() && text.substr(1) == suffix) {
            lookups->last_chars.assign(text[0], static_cast<int>(id));
        }
    }
    for (int b = 0; b < 256; ++b) {
        const auto mapped      = byte_encoder_.find(b);
        // A byte missing from the byte table gets an empty string and so adds nothing to a word.
        lookups->byte_chars[b] = mapped != byte_encoder_.end() ? mapped->second : std::u32string();
        // "<0x0A>" and its like take six characters and the terminating zero, which fits.
        char name[8];
        std::snprintf(name, sizeof(name), "<0x%02X>", b);
        const int symbol        = v.find(utf8_to_utf32(name));
        lookups->byte_tokens[b] = symbol >= 0 ? v.tokens[symbol] : kNoToken;
    }
    lookups_ = std::move(lookups);
    return *lookups_;
}

// Merging keeps the symbols as a linked list and the ranked adjacent pairs in
// a heap ordered by rank, then position. All occurrences of the lowest-ranked
// pair merge left to right before any pair made by those merges is
// considered, as if the whole list were rebuilt for each rank.
void BPETokenizer::merge(const std::u32string& word, std::vector<Symbol>& symbols) const {
    const Lookups& lk   = lookups();
    const Vocabulary& v = *vocab_;
    symbols.clear();
    for (size_t i = 0; i < word.size(); ++i) {
        // The last character is looked up together with the end-of-word suffix, the others alone.
        // A miss stores -1 but keeps the character, from which symbol_text() rebuilds the text.
        const int* found = (i + 1 < word.size() ? lk.chars : lk.last_chars).find(word[i]);
        symbols.push_back({found != nullptr ? *found : -1, word[i]});
    }
    const int n = static_cast<int>(symbols.size());
    if (n < 2) {
        return;
    }
    // Scratch lists reused across calls.
    struct Candidate {
        int rank;
        int left;   // position of the pair's first symbol
        int first;  // the symbols the pair was made of, to spot stale entries
        int second;
        int merged;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    // These lists keep their contents from the previous word, so each is resized and overwritten
    // or cleared before use.
    thread_local std::vector<int> next;
    thread_local std::vector<int> prev;
    thread_local std::vector<Candidate> heap;
    thread_local std::vector<Candidate> batch;
    thread_local std::vector<int> touched;
    next.resize(n);
    prev.resize(n);
    for (int i = 0; i < n; ++i) {
        next[i] = i + 1 < n ? i + 1 : -1;
        prev[i] = i - 1;
    }
    heap.clear();
    auto push = [&](int left) {
        // Both ends of the list arrive here as -1, so callers may pass prev[left] unchecked. An
        // unknown or removed symbol has a negative id and takes part in no pair.
        const int right = left >= 0 ? next[left] : -1;
        if (right < 0 || symbols[left].id < 0 || symbols[right].id < 0) {
            return;
        }
        const bpe_tables::MergeResult* found = v.merges.find(pair_key(symbols[left].id, symbols[right].id));
        if (found != nullptr) {
            heap.push_back({found->rank, left, symbols[left].id, symbols[right].id, found->merged});
            // std::greater turns the standard max-heap into one with the smallest rank, then the
            // leftmost position, at the front.
            std::push_heap(heap.begin(), heap.end(), std::greater<Candidate>());
        }
    };
    for (int i = 0; i + 1 < n; ++i) {
        push(i);
    }
    while (!heap.empty()) {
        batch.clear();
        const int rank = heap.front().rank;
        // The whole rank is taken out before anything merges, so the batch holds only pairs that
        // existed beforehand, sorted by position.
        while (!heap.empty() && heap.front().rank == rank) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<Candidate>());
            batch.push_back(heap.back());
            heap.pop_back();
        }
        touched.clear();
        for (const Candidate& c : batch) {
            const int right = next[c.left];
            // Skips entries overtaken by an earlier merge. For "aaa" with an empty suffix and a
            // rule "a a", candidates start at 0 and 1. The first joins positions 0 and 1 and marks
            // 1 as removed, so the second no longer matches and the result is "aa", "a".
            if (symbols[c.left].id != c.first || right < 0 || symbols[right].id != c.second) {
                continue;
            }
            symbols[c.left].id = c.merged;
            next[c.left]       = next[right];
            if (next[right] >= 0) {
                prev[next[right]] = c.left;
            }
            symbols[right].id = -2; // removed: no candidate matches it any more
            touched.push_back(c.left);
        }
        // New pairs are looked up only after the batch, when both neighbours have their final
        // symbols. In "abab" with "a b" merged twice, the pair (ab, ab) is pushed from both sides;
        // the second copy turns stale once the first has merged.
        for (int left : touched) {
            if (symbols[left].id >= 0) {
                push(prev[left]);
                push(left);
            }
        }
    }
    // Packs the survivors to the front in place. The write position never passes the read
    // position, and position 0 is always a survivor because only right-hand symbols are removed.
    size_t out = 0;
    for (int i = 0; i >= 0; i = next[i]) {
        symbols[out++] = symbols[i];
    }
    symbols.resize(out);
}

// Expects symbols produced by merge(), which has also made sure the lookups exist. A known last
// symbol already contains the suffix in its text, so it is appended only to an unknown last
// character.
std::u32string BPETokenizer::symbol_text(const std::vector<Symbol>& symbols, size_t i) const {
    if (symbols[i].id >= 0) {
        return std::u32string(vocab_->text(symbols[i].id));
    }
    std::u32string text(1, symbols[i].ch);
    if (i + 1 == symbols.size()) {
        text += lookups_->suffix;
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

// On success the pieces are the non-empty matches in order; text that no match covers is not
// returned. On failure the list stays empty and the regex supplies the message.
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

// Ids are gathered in a local list and handed over only at the end, so each failure leaves the
// caller with an empty list. The callback may append ids itself; returning true means the text is
// dealt with and is not tokenized further.
bool BPETokenizer::encode(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special,
                          std::string* error) {
    ids.clear();
    if (error != nullptr) {
        error->clear();
    }
    if (!is_valid_utf8(text)) {
        // With a pre-split pattern the refusal reads as the pattern's would.
        return fail(error, pre_split_regex_ ? "regex input is not valid UTF-8" : "prompt is not valid UTF-8");
    }
    // Normalization runs once, either here on the whole text or further down on each piece. Doing
    // it here lets it affect where special tokens and the regex split.
    const std::string working = normalize_before_split_ ? normalize(text) : text;
    if (!is_valid_utf8(working)) {
        return fail(error, "normalized prompt is not valid UTF-8");
    }
    const Lookups& lk   = lookups();
    const Vocabulary& v = *vocab_;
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
                const int symbol = v.find(utf8_to_utf32(segment));
                // A special token the vocabulary lacks becomes id 0, not the unknown-token id.
                out.push_back(symbol >= 0 && v.tokens[symbol] != kNoToken ? v.tokens[symbol] : 0);
            }
            log_token(segment);
            continue;
        }
        if (!token_split(segment, pieces, error)) {
            return false;
        }
        for (std::string& piece : pieces) {
            // Ordinary pieces are offered to the callback too, before their normalization.
            if (on_special && on_special(piece, out)) {
                log_token(piece);
                continue;
            }
            const std::string p = normalize_before_split_ ? piece : normalize(piece);
            word.clear();
            if (byte_level_) {
                // Works on single bytes, so a piece needs no UTF-8 check here, unlike in the other
                // branch.
                for (unsigned char b : p) {
                    word += lk.byte_chars[b];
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
                // A merge can yield a symbol that has a number but no token. It is handled like an
                // unknown character below and is not split back into its parts.
                if (id >= 0 && v.tokens[id] != kNoToken) {
                    out.push_back(v.tokens[id]);
                    log_token(to_utf8(v.text(id)));
                    continue;
                }
                const std::string symbol = to_utf8(symbol_text(symbols, i));
                if (byte_fallback_) {
                    // Emits one id per UTF-8 byte of the symbol, including an appended suffix.
                    // U+00E9 becomes C3 A9 and so the tokens "<0xC3>" and "<0xA9>"; a byte without
                    // such a token becomes the unknown id. Without the fallback the whole symbol
                    // yields one unknown id.
                    for (unsigned char b : symbol) {
                        out.push_back(lk.byte_tokens[b] != kNoToken ? lk.byte_tokens[b] : unk_token_id_);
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

// Returns the symbol as stored: byte-level characters are not mapped back to bytes, and an
// end-of-word suffix stays in the text. An id that was never assigned throws.
std::string BPETokenizer::decode_token(int id) const {
    const int* symbol = vocab_->decoder.find(bpe_tables::token_key(id));
    if (symbol == nullptr) {
        throw std::out_of_range("no token with id " + std::to_string(id));
    }
    return to_utf8(vocab_->text(*symbol));
}
