// The base of every tokenizer: special tokens, the four marker tokens, the
// one padding and chunking routine the conditioners rely on, and a default
// decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Called with every special-token segment and pre-split piece and the ids
// produced so far; returning true means it has appended the ids for that text
// itself and the tokenizer adds none. May be empty.
using SpecialTokenCallback = std::function<bool(std::string& text, std::vector<int>& ids)>;

// The text cut at the special tokens: text runs and special tokens in text
// order, none empty. At one position the longest token wins, among equally
// long ones the first listed; empty tokens are ignored.
std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& special_tokens);

// The text with each of the ascending, non-overlapping byte spans
// (start, end) replaced by `content`.
std::string replace_spans(const std::string& text, const std::vector<std::pair<size_t, size_t>>& spans,
                          const std::string& content);

class Tokenizer {
public:
    // Text of one vocabulary entry; throws for an id outside the vocabulary.
    virtual std::string decode_token(int id) const = 0;
    virtual std::string normalize(const std::string& text) const { return text; }
    virtual ~Tokenizer() = default;
    virtual void add_special_token(const std::string& text) { special_tokens_.push_back(text); }

    // Clears ids and *error; on failure returns false with the reason in
    // *error (when given) and leaves ids empty.
    virtual bool encode(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special,
                        std::string* error = nullptr) = 0;
    // Joins the token texts, dropping BOS, EOS and PAD and turning the
    // end-of-word suffix into a blank.
    virtual bool decode(const std::vector<int>& ids, std::string& text, std::string* error = nullptr) const;

    // encode, then (with `padding`) pad_tokens; ids are empty after a failure.
    bool tokenize(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special, bool padding,
                  size_t target_length, size_t max_length, bool allow_chunks, std::string* error = nullptr);

    // Wraps ids in BOS/EOS and pads them to target_length: one run when
    // max_length is 0 or large enough, else target_length-sized chunks (each
    // with its own markers) or one run cut to max_length. weights and mask
    // (may be null) follow the ids; padding has weight 1 and mask 0.
    void pad_tokens(std::vector<int>& ids, std::vector<float>* weights, std::vector<float>* mask,
                    size_t target_length, size_t max_length, bool allow_chunks) const;

    bool is_special_token(const std::string& text) const;

    // Ids of the marker tokens (-1 when an external description has none).
    int32_t bos_token_id() const { return bos_token_id_; }
    int32_t eos_token_id() const { return eos_token_id_; }
    int32_t pad_token_id() const { return pad_token_id_; }

protected:
    std::vector<std::string> special_tokens_;
    bool add_bos_                = false;
    bool add_eos_                = false;
    bool pad_left_               = false;
    bool normalize_before_split_ = false;
    std::string end_of_word_suffix_;
    std::string unk_token_;
    std::string bos_token_;
    std::string eos_token_;
    std::string pad_token_;
    int32_t unk_token_id_ = 0;
    int32_t bos_token_id_ = 0;
    int32_t eos_token_id_ = 0;
    int32_t pad_token_id_ = 0;
};
