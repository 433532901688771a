#include "tokenizers/tokenizer_cache.h"

#include <utility>

std::shared_ptr<Tokenizer> TokenizerCache::get(const std::string& key,
                                               const std::function<std::shared_ptr<Tokenizer>()>& build) {
    // Held while building: a second request for the key waits for the first
    // build instead of starting its own.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tokenizers_.find(key);
    if (found != tokenizers_.end()) {
        return found->second;
    }
    std::shared_ptr<Tokenizer> tokenizer = build();
    if (tokenizer) {
        tokenizers_.emplace(key, tokenizer);
    }
    return tokenizer;
}
