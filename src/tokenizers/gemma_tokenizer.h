// The tokenizer of the Gemma 3 language model, SentencePiece style on the BPE
// engine: no pre-split, blanks become "▁", symbols are the text's own
// characters, and symbols outside the vocabulary fall back to "<0xHH>" byte
// tokens. 262,144 tokens from a JSON object; BOS in front, padding on the left.
#pragma once

#include <string>

#include "tokenizers/bpe_tokenizer.h"

class GemmaTokenizer : public BPETokenizer {
public:
    // Unless both texts are given, the built-in pair is used.
    explicit GemmaTokenizer(const std::string& merges_utf8_str = "", const std::string& vocab_json_str = "");

    // Vocabulary from the JSON object (malformed JSON is a broken contract
    // and aborts), then the ranked merges. Symbols of the merge list are
    // written JSON-escaped (line feed, tab, quote, backslash, control
    // characters); they are read back to the characters they stand for.
    void load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_json_str);

    // Every blank becomes "▁" (U+2581); nothing else changes.
    std::string normalize(const std::string& text) const override;
};
