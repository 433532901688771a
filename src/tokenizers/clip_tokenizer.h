// The tokenizer of the CLIP text encoders: lower-cased, blank-collapsed text,
// the CLIP pre-split, byte-level symbols with "</w>" on the last symbol of a
// word, and the 49,408-entry vocabulary numbered from the merge list.
#pragma once

#include <string>

#include "tokenizers/bpe_tokenizer.h"

class CLIPTokenizer : public BPETokenizer {
public:
    // An empty merge text selects the built-in CLIP merges. The padding id
    // changes only the id: the padding text stays "<|endoftext|>".
    explicit CLIPTokenizer(int pad_token_id = 49407, const std::string& merges_utf8_str = "");

    // Byte table, vocabulary and ranks from a merges text: a header line and
    // exactly 48,894 merge lines (another count is a broken contract and aborts).
    void load_from_merges(const std::string& merges_utf8_str);

    // White-space runs become one blank, both ends are trimmed, A-Z lower-cased.
    std::string normalize(const std::string& text) const override;
};
