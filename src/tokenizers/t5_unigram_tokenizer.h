// The unigram tokenizer of the T5 and UMT5 text encoders, run from a
// published tokenizer.json description as the tokenizers package runs it: the
// text is cut at the description's added tokens, each other run goes through
// the description's normalizer (the SentencePiece character map and its
// Replace / Strip steps) and pre-tokenizer (Metaspace, alone or after a
// WhitespaceSplit), and each word is cut into the pieces of highest total
// score by a Viterbi pass over a double-array trie of the vocabulary; a run
// of characters no piece covers becomes one <unk>.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tokenizers/tokenizer.h"
#include "tokenizers/unigram_normalizer.h"

#include <nlohmann/json_fwd.hpp>

class T5Trie; // the double-array trie, kept out of this header

extern "C" {
extern const char t5_tokenizer_json_str[];
extern const char t5_tokenizer_json_str_end[];
extern const char umt5_tokenizer_json_str[];
extern const char umt5_tokenizer_json_str_end[];
}

// The embedded tokenizer.json descriptions. The T5 one is always there (the
// pinned file scripts/setup.sh prepares, or VX_T5_TOKENIZER_JSON); the UMT5
// one is empty unless the set-up could fetch it or the build was given
// VX_UMT5_TOKENIZER_JSON.
std::string load_t5_tokenizer_json();
std::string load_umt5_tokenizer_json();

// The word marker: every blank becomes the replacement, the replacement is
// put in front unless the text starts with one ("always"; "first": only for
// the text's first run; "never": not at all) and, with `split`, the marked
// text is cut before every replacement. Empty text has no words.
class MetaspacePreTokenizer {
public:
    enum class Prepend { always, first, never };
    MetaspacePreTokenizer(std::string replacement = " ", Prepend prepend = Prepend::always, bool split = true)
        : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}
    std::vector<std::string> tokenize(const std::string& text, bool first_run = true) const;

private:
    std::string replacement_;
    Prepend prepend_;
    bool split_;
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
    // Why a description with status 5 was refused (empty for other statuses).
    const std::string& problem() const { return problem_; }

    // Best segmentation of one pre-tokenized word, as (piece text, id) in text
    // order; each run of unknown characters is one <unk> entry.
    std::vector<std::pair<std::string, int>> EncodeOptimized(const std::string& word) const;

private:
    void InitializePieces(const std::string& description);
    void ReadPreTokenizer(const nlohmann::json& step, int depth);
    void ReadAddedTokens(const nlohmann::json& list);
    // The words of one run of text between added tokens.
    std::vector<std::string> PreTokenize(const std::string& run, bool first_run) const;
    void BuildTrie(std::vector<std::pair<std::string, int>>* pieces);
    double GetScoreInlined(int id) const { return pieces_[static_cast<size_t>(id)].second; }
    size_t OneCharLen(const char* src) const;

    MetaspacePreTokenizer pre_tokenizer_;
    bool whitespace_split_ = false; // a WhitespaceSplit step before the Metaspace one
    UnigramNormalizer normalizer_;
    std::map<std::string, int> added_tokens_; // added token text -> id
    std::string problem_;
    // Scores and path sums in double precision, as the reference sums them:
    // in float, near ties between segmentations come out the other way.
    std::vector<std::pair<std::string, double>> pieces_;
    double min_score_ = 3.4028235e38;
    std::unique_ptr<T5Trie> trie_;
    int32_t status_       = 0;
    double unk_penalty_   = 10.0;
    std::string replacement_;
};
