// The unigram tokenizer of the T5 and UMT5 text encoders: each word, marked by
// the Metaspace pre-tokenizer, is cut into the pieces of highest total score
// by a Viterbi pass over a double-array trie of the vocabulary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tokenizers/tokenizer.h"

class T5Trie; // the double-array trie, kept out of this header

extern "C" {
extern const char t5_tokenizer_json_str[];
extern const char t5_tokenizer_json_str_end[];
extern const char umt5_tokenizer_json_str[];
extern const char umt5_tokenizer_json_str_end[];
}

// The embedded tokenizer.json descriptions; empty when the build was not
// given their files (VX_T5_TOKENIZER_JSON, VX_UMT5_TOKENIZER_JSON).
std::string load_t5_tokenizer_json();
std::string load_umt5_tokenizer_json();

class MetaspacePreTokenizer {
public:
    MetaspacePreTokenizer(std::string replacement = " ", bool add_prefix_space = true)
        : replacement_(std::move(replacement)), add_prefix_space_(add_prefix_space) {}
    // Each blank becomes the replacement, the text is prefixed with one when
    // the prefix flag is on, and a trailing blank disappears.
    std::string tokenize(const std::string& text) const;

private:
    std::string replacement_;
    bool add_prefix_space_;
};

class T5UniGramTokenizer : public Tokenizer {
public:
    // The embedded T5 (UMT5 when `is_umt5`) description.
    explicit T5UniGramTokenizer(bool is_umt5 = false);
    // Any description text of the same form. Throws std::runtime_error (after
    // logging it) when the description gives no usable tokenizer, so a model
    // that needs it is refused instead of encoding every prompt to nothing.
    T5UniGramTokenizer(bool is_umt5, const std::string& description);
    T5UniGramTokenizer(T5UniGramTokenizer&&) noexcept;
    T5UniGramTokenizer& operator=(T5UniGramTokenizer&&) noexcept;
    ~T5UniGramTokenizer() override;

    std::string decode_token(int id) const override;
    std::string normalize(const std::string& text) const override;
    bool encode(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special,
                std::string* error = nullptr) override;

    // 0 usable; 1 no pieces; 3 trie build failed; 5 malformed description.
    int status() const { return status_; }

    // Best segmentation of one pre-tokenized word, as (piece text, id) in text order.
    std::vector<std::pair<std::string, int>> EncodeOptimized(const std::string& word) const;

private:
    void InitializePieces(const std::string& description);
    void BuildTrie(std::vector<std::pair<std::string, int>>* pieces);
    float GetScoreInlined(int id) const { return pieces_[static_cast<size_t>(id)].second; }
    size_t OneCharLen(const char* src) const;

    MetaspacePreTokenizer pre_tokenizer_;
    std::vector<std::pair<std::string, float>> pieces_;
    float min_score_ = 3.4028235e38f;
    std::unique_ptr<T5Trie> trie_;
    int32_t status_       = 0;
    float unk_penalty_    = 10.0f;
    std::string replacement_;
    bool add_prefix_space_ = true;
};
