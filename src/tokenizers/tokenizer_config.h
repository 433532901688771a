// External tokenizer assignments parsed from the "tokenizer" option; lent to
// every family builder and the conditioners it makes.
//
// The option is either one tokenizer.json path (for the main slot) or a
// comma-separated list of main=FILE, clip-l=FILE and clip-g=FILE entries.
// A conditioner asks `has` for its slot and `create` for the tokenizer, and
// keeps its built-in tokenizer when the slot is empty; `validate_usage`
// afterwards rejects an assignment no text encoder took. With the engine's
// tokenizer cache, `create` and `builtin` build each tokenizer once per
// loaded model.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Tokenizer;
class TokenizerCache;

struct TokenizerConfig {
    enum Slot : int {
        main   = 0, // the only or main text encoder (also the SD-family CLIP)
        clip_l = 1, // CLIP-L of SD3 and the Flux family
        clip_g = 2, // CLIP-G of SD3
    };

    // Throws std::runtime_error for a malformed option; null or "" assigns nothing.
    explicit TokenizerConfig(const char* option = nullptr, std::shared_ptr<TokenizerCache> cache = nullptr);

    bool has(Slot slot) const;
    // The file assigned to the slot, for a conditioner that reads the
    // description itself (the unigram UMT5 tokenizer); the slot then counts
    // as used. Empty when the slot is not assigned.
    const std::string& file(Slot slot) const;
    // The external tokenizer of the slot with its padding set, checked
    // against the text encoder's vocabulary and given `special_tokens` as
    // well; empty when the slot is not assigned. Throws "failed to load
    // tokenizer '<path>': ..." on any failure.
    std::shared_ptr<Tokenizer> create(Slot slot, int64_t vocab_size, int pad_id, bool pad_left,
                                      bool require_clip_template,
                                      const std::vector<std::string>& special_tokens = {}) const;
    // A built-in tokenizer: `build` makes it and `special_tokens` are added
    // to it, once per cache for `key` (which names the tokenizer and every
    // argument it is built with) and the special tokens, or at every call
    // without a cache. A cached tokenizer is shared: whoever needs more
    // special tokens asks for them here instead of adding them to it.
    std::shared_ptr<Tokenizer> builtin(const std::string& key,
                                       const std::function<std::shared_ptr<Tokenizer>()>& build,
                                       const std::vector<std::string>& special_tokens = {}) const;
    // The built-in tokenizer of type T constructed from `args`, so.
    template <typename T, typename... Args>
    std::shared_ptr<Tokenizer> builtin(const std::string& key, Args... args) const {
        return builtin(key, std::function<std::shared_ptr<Tokenizer>()>(
                                [args...] { return std::make_shared<T>(args...); }));
    }
    // Throws for the first assigned slot that no `create` call used; the
    // message names `model` (the model being loaded) and the slots its text
    // encoders asked for.
    void validate_usage(const char* model = nullptr) const;

    static const char* slot_name(Slot slot);

private:
    std::array<std::string, 3> paths_;
    std::shared_ptr<TokenizerCache> cache_;
    mutable std::array<bool, 3> used_{};
    mutable std::array<bool, 3> offered_{}; // asked for by `has` or `create`
};
