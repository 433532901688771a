// Regular expressions of the tokenizers: one compiled Oniguruma pattern
// (Oniguruma syntax, UTF-8) that lists all matches of a text as byte ranges.
// Failures are reported as texts, never thrown.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vx {

class Regex {
public:
    Regex();
    ~Regex();
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    Regex(const Regex&)            = delete;
    Regex& operator=(const Regex&) = delete;

    // Compiles a UTF-8 pattern. On failure returns false, keeps any earlier
    // pattern and writes the reason into *error (when given).
    bool compile(const std::string& pattern, std::string* error = nullptr);

    // Every successive leftmost match, as (start, end) byte offsets, each
    // search starting where the previous match ended; an empty match touching
    // the previous match is skipped. On failure the list is empty.
    // A search that backtracks more than a fixed budget fails with
    // Oniguruma's "retry-limit-in-search over", so a runaway pattern costs a
    // bounded amount of work.
    bool find_matches(const std::string& text, std::vector<std::pair<size_t, size_t>>& matches,
                      std::string* error = nullptr) const;

    // Whether the text holds a match anywhere (one search, same checks and
    // budget as find_matches). On failure returns false, found stays false.
    // When found and `start` is given, *start is the match's start offset.
    bool contains_match(const std::string& text, bool& found, std::string* error = nullptr,
                        size_t* start = nullptr) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Initialises Oniguruma once per process (UTF-8 only); later calls return the
// first call's status.
int regex_initialize();

} // namespace vx
