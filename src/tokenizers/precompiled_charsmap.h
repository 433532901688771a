// The precompiled character map of a SentencePiece normalizer, as unigram
// tokenizer.json descriptions carry it ("Precompiled" normalizer step, base64
// text): a double-array trie from UTF-8 sequences to offsets into a block of
// NUL-terminated replacement strings. It folds NFKC, maps tabs, line breaks
// and the other blanks to a space and drops control characters.
//
// Applied as the tokenizers package applies it: the text is cut into extended
// grapheme clusters; a cluster shorter than 6 bytes whose start matches a key
// is replaced by the replacement of the shortest such key, else each of its
// characters by the replacement of its own shortest matching key, else kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PrecompiledCharsMap {
public:
    // Reads the base64 form; throws std::runtime_error when the map is malformed.
    explicit PrecompiledCharsMap(const std::string& base64);

    std::string normalize(const std::string& text) const;

private:
    // Throws when a key's replacement does not start at a character of the
    // replacement strings.
    void check_leaves() const;
    // Appends to `out` the replacement of the shortest key that starts the
    // `size` bytes at `bytes`; false when no key does.
    bool transform(const char* bytes, size_t size, std::string& out) const;

    std::vector<uint32_t> units_; // darts-clone double-array units
    std::string replacements_;    // the NUL-terminated replacement strings
};
