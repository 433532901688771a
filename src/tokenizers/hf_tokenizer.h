// A tokenizer run from an external tokenizer.json description: a BPE model
// with a small set of normaliser, pre-tokeniser, decoder and post-processor
// steps. Anything outside that subset is refused at load time with a message
// starting "tokenizer.json: " rather than tokenised differently.
//
// Encoding: UTF-8 check, split at added tokens found in the raw text,
// normalisation, split at added tokens found in the normalised text,
// pre-tokenisation, and BPE (a rank heap over linked symbols) on every word.
// Decoding runs the decoder steps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tokenizers/tokenizer.h"

class HFTokenizer : public Tokenizer {
public:
    // Loads the description completely or throws std::runtime_error
    // ("tokenizer.json: ..."); the JSON library's own errors (syntax, absent
    // keys, wrong types) come out with the same prefix.
    explicit HFTokenizer(const std::string& path);
    ~HFTokenizer() override;

    // The token's text, or "" for an id without one.
    std::string decode_token(int id) const override;
    // Also registers a non-empty text as a run-time special token, recognised
    // only while encoding with a special-token callback.
    void add_special_token(const std::string& text) override;
    // Invalid UTF-8 is refused before anything else happens.
    bool encode(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special,
                std::string* error = nullptr) override;
    bool decode(const std::vector<int>& ids, std::string& text, std::string* error = nullptr) const override;

    void set_padding(int pad_id, bool pad_left);
    // Throws unless the text encoder has rows, every id of the description is
    // below their number and the padding id lies in range.
    void validate_vocab_size(int64_t rows) const;
    // Id of an added or vocabulary token, else -1.
    int token_to_id(const std::string& text) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
