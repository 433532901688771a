// The byte-level BPE tokenizer of the Mistral language models (131,072
// tokens): vocabulary from a JSON object, merges from a merge list, case-aware
// pre-split, BOS in front of every prompt, padding with id 11.
#pragma once

#include <string>

#include "tokenizers/bpe_tokenizer.h"

class MistralTokenizer : public BPETokenizer {
public:
    // Unless both texts are given, the built-in pair is used.
    explicit MistralTokenizer(const std::string& merges_utf8_str = "", const std::string& vocab_json_str = "");

    // Vocabulary from the JSON object (malformed JSON is a broken contract
    // and aborts), then the byte table and the ranked merges.
    void load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_json_str);
};
