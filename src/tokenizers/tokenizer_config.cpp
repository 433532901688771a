/*
 * Parses the tokenizer option into one path per slot, then builds the tokenizers that conditioners
 * ask for and records which slots were asked for and used. The constructor fills `paths_`; `has`,
 * `file` and `create` mark a slot as offered, and the latter two also mark it used.
 * `validate_usage` reads both sets of marks, so it has to run after the conditioners have made
 * their requests. With a cache, external and built-in tokenizers share one map, kept apart by key
 * prefixes.
 */
#include "tokenizers/tokenizer_config.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "tokenizers/hf_tokenizer.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_cache.h"

namespace {

// The order decides which unused slot `validate_usage` reports first and how its message lists the
// slots.
constexpr TokenizerConfig::Slot kSlots[] = {TokenizerConfig::main, TokenizerConfig::clip_l, TokenizerConfig::clip_g};

// What a tokenizer built from a file depends on: the file as it is now (its
// size and time of last change) and the settings it was checked with; empty
// when the file cannot be examined (nothing is cached then).
std::string file_tokenizer_key(const std::string& path, int64_t vocab_size, int pad_id, bool pad_left,
                               bool require_clip_template) {
    // The error_code overloads report a missing or unreadable file through `error` instead of
    // throwing; `create` then builds without the cache and the build itself reports the problem.
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        return {};
    }
    const auto changed = std::filesystem::last_write_time(path, error);
    if (error) {
        return {};
    }
    // The settings belong in the key because a cache hit skips `build` and with it the padding
    // set-up and the checks. The same file asked for with another vocabulary size must therefore
    // be built and checked again.
    return "file " + std::to_string(size) + " " + std::to_string(changed.time_since_epoch().count()) + " " +
           std::to_string(vocab_size) + " " + std::to_string(pad_id) + (pad_left ? " left" : " right") +
           (require_clip_template ? " clip " : " any ") + path;
}

// The part of a cache key naming the special tokens added to a tokenizer
// (each with its length, so that no two lists give one key).
std::string special_tokens_key(const std::vector<std::string>& special_tokens) {
    // The tokens "ab" and "c" give " special 2:ab special 1:c". Order counts as well, so the same
    // tokens listed differently make another key.
    std::string key;
    for (const std::string& token : special_tokens) {
        key += " special " + std::to_string(token.size()) + ":" + token;
    }
    return key;
}

// Changes the tokenizer in place. Both callers run it inside their build function, so a cached
// tokenizer has its tokens before anyone else can receive it.
std::shared_ptr<Tokenizer> with_special_tokens(std::shared_ptr<Tokenizer> tokenizer,
                                               const std::vector<std::string>& special_tokens) {
    for (const std::string& token : special_tokens) {
        tokenizer->add_special_token(token);
    }
    return tokenizer;
}

} // namespace

// These names are also what the constructor matches option entries against, so changing one
// changes the accepted option syntax.
const char* TokenizerConfig::slot_name(Slot slot) {
    switch (slot) {
    case main:
        return "main";
    case clip_l:
        return "clip-l";
    case clip_g:
        return "clip-g";
    }
    return "?";
}

TokenizerConfig::TokenizerConfig(const char* option, std::shared_ptr<TokenizerCache> cache)
    : cache_(std::move(cache)) {
    if (option == nullptr || option[0] == '\0') {
        return;
    }
    const std::string text = option;
    // Without any '=' the whole text is the main path, commas included. A path that itself
    // contains '=' has to be given in the list form, as in "main=a=b.json".
    if (text.find('=') == std::string::npos) {
        paths_[main] = text;
        return;
    }
    size_t start = 0;
    while (true) {
        const size_t comma      = text.find(',', start);
        // A trailing comma leaves an empty last entry, which has no '=' and is rejected below.
        const std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t eq         = entry.find('=');
        if (eq == std::string::npos) {
            throw std::runtime_error("invalid tokenizer entry '" + entry +
                                     "'; expected main=FILE,clip-l=FILE,clip-g=FILE");
        }
        // The split is at the first '=', so later ones stay in the path. Blanks are not trimmed: "
        // clip-l" after a comma is an unknown slot.
        const std::string name = entry.substr(0, eq);
        const std::string path = entry.substr(eq + 1);
        int found              = -1;
        for (Slot slot : kSlots) {
            if (name == slot_name(slot)) {
                found = slot;
            }
        }
        if (found < 0) {
            throw std::runtime_error("unknown tokenizer slot '" + name + "'; expected main, clip-l or clip-g");
        }
        if (path.empty()) {
            throw std::runtime_error("tokenizer slot '" + name + "' requires a nonempty path");
        }
        if (!paths_[found].empty()) {
            throw std::runtime_error("tokenizer slot '" + name + "' is specified more than once");
        }
        paths_[found] = path;
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

bool TokenizerConfig::has(Slot slot) const {
    // Recorded even when the slot is empty, so that the message of `validate_usage` can name the
    // slots this model does take.
    offered_[slot] = true;
    return !paths_[slot].empty();
}

const std::string& TokenizerConfig::file(Slot slot) const {
    offered_[slot] = true;
    // Using only an assigned path as evidence keeps an empty slot unmarked, and a mark once set is
    // never taken back.
    used_[slot]    = used_[slot] || !paths_[slot].empty();
    return paths_[slot];
}

std::shared_ptr<Tokenizer> TokenizerConfig::create(Slot slot, int64_t vocab_size, int pad_id, bool pad_left,
                                                   bool require_clip_template,
                                                   const std::vector<std::string>& special_tokens) const {
    offered_[slot]          = true;
    const std::string& path = paths_[slot];
    if (path.empty()) {
        return {};
    }
    const auto build = [&]() -> std::shared_ptr<Tokenizer> {
        try {
            auto tokenizer = std::make_shared<HFTokenizer>(path);
            tokenizer->set_padding(pad_id, pad_left);
            tokenizer->validate_vocab_size(vocab_size);
            // A marker id below 0 means the description defines none, which a CLIP encoder cannot
            // work with.
            if (require_clip_template && (tokenizer->bos_token_id() < 0 || tokenizer->eos_token_id() < 0)) {
                throw std::runtime_error("CLIP requires a single BOS + A + EOS template");
            }
            return with_special_tokens(std::move(tokenizer), special_tokens);
        } catch (const std::exception& e) {
            // Every standard exception from loading, checking or adding tokens is rethrown with
            // the path, so the user sees which file was refused.
            throw std::runtime_error("failed to load tokenizer '" + path + "': " + e.what());
        }
    };
    std::string key = cache_ ? file_tokenizer_key(path, vocab_size, pad_id, pad_left, require_clip_template) : "";
    if (!key.empty()) {
        key += special_tokens_key(special_tokens);
    }
    // An empty key means no cache or a file that could not be examined; `cache_` is therefore
    // non-null whenever `get` is called.
    std::shared_ptr<Tokenizer> tokenizer = key.empty() ? build() : cache_->get(key, build);
    // Reached only after a successful build or cache hit; a failed load throws first and leaves
    // the slot unused.
    used_[slot] = true;
    LOG_INFO("using external tokenizer (%s): %s", slot_name(slot), path.c_str());
    return tokenizer;
}

std::shared_ptr<Tokenizer> TokenizerConfig::builtin(const std::string& key,
                                                    const std::function<std::shared_ptr<Tokenizer>()>& build,
                                                    const std::vector<std::string>& special_tokens) const {
    const auto build_all = [&] { return with_special_tokens(build(), special_tokens); };
    // The "builtin " prefix keeps these keys apart from the "file " keys that `create` puts in the
    // same map.
    return cache_ ? cache_->get("builtin " + key + special_tokens_key(special_tokens), build_all) : build_all();
}

void TokenizerConfig::validate_usage(const char* model) const {
    for (Slot slot : kSlots) {
        if (paths_[slot].empty() || used_[slot]) {
            continue;
        }
        std::vector<const char*> offered;
        for (Slot other : kSlots) {
            if (offered_[other]) {
                offered.push_back(slot_name(other));
            }
        }
        std::string slots;
        for (size_t i = 0; i < offered.size(); ++i) {
            // Joins the names as prose: two give "main and clip-l", three give "main, clip-l and
            // clip-g".
            slots += i == 0 ? "" : (i + 1 == offered.size() ? " and " : ", ");
            slots += offered[i];
        }
        const std::string name = model != nullptr && model[0] != '\0' ? model : "the loaded model";
        const std::string uses = offered.empty() ? name + " takes no external tokenizer (its tokenizers are built in)"
                                                 : name + " uses the " + slots +
                                                       (offered.size() == 1 ? " slot" : " slots");
        throw std::runtime_error(std::string("tokenizer slot '") + slot_name(slot) +
                                 "' does not target an active, supported text encoder; " + uses);
    }
}
