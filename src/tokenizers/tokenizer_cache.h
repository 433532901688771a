// The tokenizers of one loaded model, each built once. Building a tokenizer
// parses its whole vocabulary and merge list (close to a second for the
// largest built-in one), so the engine keeps one cache for the model it has
// loaded and every conditioner made for that model takes its tokenizer from
// it: rebuilding a conditioner (another text-encoder file, a source change)
// reuses the tokenizer.
//
// A tokenizer is handed out to every asker of its key and may be used by
// them from several threads: encoding reads the tokenizer only. Keys name
// everything the built tokenizer depends on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Tokenizer;

class TokenizerCache {
public:
    // The tokenizer built for `key`, built by `build` on the first request;
    // a build that throws caches nothing. Concurrent requests for one key
    // build once.
    std::shared_ptr<Tokenizer> get(const std::string& key, const std::function<std::shared_ptr<Tokenizer>()>& build);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Tokenizer>> tokenizers_;
};
