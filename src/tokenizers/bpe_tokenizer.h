// The byte-pair-encoding engine of the built-in tokenizers. Text is cut at
// special tokens, each run is cut into pieces by the pre-split pattern, each
// piece becomes a string of symbols (its bytes mapped to printable characters
// with byte-level input, else its own code points) that are merged pairwise
// in the order of the merge ranks, and each symbol is looked up in the
// vocabulary (missing symbols become "<0x..>" byte tokens with byte fallback,
// else the UNK id). Subclasses supply the pattern, flags, markers, special
// tokens and, through the loaders below, the vocabulary and merges.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/text/regex_wrapper.h"
#include "tokenizers/tokenizer.h"

using SymbolPair = std::pair<std::u32string, std::u32string>;

// Every adjacent pair of the symbols, once each.
std::set<SymbolPair> get_pairs(const std::vector<std::u32string>& symbols);

class BPETokenizer : public Tokenizer {
public:
    // An empty pattern means no pre-split (a run is one piece); a pattern that
    // does not compile throws std::runtime_error "invalid tokenizer regex: ...".
    explicit BPETokenizer(const std::string& pre_split_pattern);
    ~BPETokenizer() override;

    // The published byte-to-character table, in the order the byte-level
    // vocabularies are numbered: printable bytes map to themselves, the other
    // 68 bytes in ascending order to U+0100 onward.
    static std::vector<std::pair<int, std::u32string>> bytes_to_unicode();
    // The delimiter-terminated lines of a UTF-8 text (text after the last
    // delimiter is dropped); malformed UTF-8 throws std::range_error.
    static std::vector<std::u32string> split_utf32(const std::string& text, char32_t delimiter);

    // The pieces the pre-split pattern matches (text between matches is
    // dropped); false with the regex's reason when the text cannot be searched.
    bool token_split(const std::string& text, std::vector<std::string>& pieces, std::string* error = nullptr) const;
    // The merged symbols of one non-empty word; the last carries the
    // end-of-word suffix.
    std::vector<std::u32string> bpe(const std::u32string& word) const;

    // Text that is not valid UTF-8 is refused with a reason.
    bool encode(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special,
                std::string* error = nullptr) override;
    // The symbol text of the id as stored (byte-level symbols stay mapped);
    // throws std::out_of_range for an id outside the vocabulary.
    std::string decode_token(int id) const override;

protected:
    // ---- loaders for the subclasses' constructors -------------------------------------------
    // byte_encoder_ from bytes_to_unicode.
    void load_byte_table();
    // Ranked merges: line k, cut at its first blank (a line without one gives
    // the whole line twice), gets rank k; a repeated pair keeps its last rank.
    void load_merges(const std::vector<std::u32string>& lines);
    // The symbol a merge line makes: its two symbols joined (the line cut as load_merges cuts it).
    static std::u32string merged_symbol(const std::u32string& line);
    // The symbol at position i gets id i; a repeated symbol maps to its last id.
    void load_vocab(const std::vector<std::u32string>& symbols);
    // A JSON object of symbol -> id; malformed built-in data aborts.
    void load_vocab_json(const std::string& json_text);
    // One more vocabulary entry (both directions).
    void add_vocab_entry(const std::u32string& symbol, int id);

    // Number of symbols with a token id, and the id of a symbol (-1 when none).
    size_t vocab_size() const;
    int vocab_id(const std::u32string& symbol) const;

    std::unique_ptr<vx::Regex> pre_split_regex_;
    bool byte_level_    = true;  // pieces become symbols byte by byte through the byte table
    bool byte_fallback_ = false; // symbols outside the vocabulary become byte tokens

private:
    struct Vocabulary;
    struct Lookups;
    struct Symbol {
        int id;       // interned symbol, or -1 for a character outside merges and vocabulary
        char32_t ch;  // the character of an unknown symbol
    };

    const Lookups& lookups() const;
    void changed();
    void merge(const std::u32string& word, std::vector<Symbol>& symbols) const;
    std::u32string symbol_text(const std::vector<Symbol>& symbols, size_t i) const;

    std::map<int, std::u32string> byte_encoder_;
    // Every symbol of the vocabulary and the merges, interned to a small
    // integer: the vocabulary (symbol <-> token id) and the merge ranks are
    // tables over those integers, so loading and merging compare integers.
    std::unique_ptr<Vocabulary> vocab_;
    // Lookups derived for merging (one-character symbols, byte forms); rebuilt
    // after the vocabulary, merges or end-of-word suffix change.
    mutable std::unique_ptr<Lookups> lookups_;
    mutable std::mutex lookups_mutex_;
};
