// The byte-level BPE tokenizer of the Qwen2 and Qwen2.5 language models, and
// the SenseNova U1.5 variant with its own special tokens and "<|im_end|>" as
// end token. The vocabulary is numbered from the merge list: the 256 byte
// characters, one symbol per merge, then the special tokens. No BOS or EOS is
// added by pad_tokens; chat templates write the markers into the text.
#pragma once

#include <string>
#include <vector>

#include "tokenizers/bpe_tokenizer.h"

// The 31 special tokens of Qwen2, numbered from 151643 on.
const std::vector<std::string>& qwen2_special_tokens();

class Qwen2Tokenizer : public BPETokenizer {
public:
    // An empty merge text selects the built-in Qwen2 merges.
    explicit Qwen2Tokenizer(const std::string& merges_utf8_str = "");
    Qwen2Tokenizer(const std::string& merges_utf8_str, const std::vector<std::string>& special_tokens);

    // Byte table, vocabulary and ranks; the special tokens must already be
    // set, because they are numbered after the merges.
    void load_from_merges(const std::string& merges_utf8_str);
};

class SenseNovaU1Tokenizer : public Qwen2Tokenizer {
public:
    explicit SenseNovaU1Tokenizer(const std::string& merges_utf8_str = "");
};
