// oniguruma.h must stay inside this file: its names clash with <regex.h>.
#include "core/text/regex_wrapper.h"

#include "core/util.h"

#include <oniguruma.h>

#include <cstdint>
#include <limits>
#include <mutex>

namespace vx {

namespace {

// OnigRegion stores match offsets as int, so positions in a longer text might not fit. Patterns
// and searched texts are both held to this length before Oniguruma sees them.
constexpr size_t kMaxOffset = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Backtracking budget of one search over a text (all its start positions
// together): patterns come from outside files, and a pattern that
// backtracks without bound (nested repeats) would otherwise run for minutes.
// Exceeding it fails the search with Oniguruma's "retry-limit-in-search over".
constexpr unsigned long kSearchRetryLimit = 100000;

// One mutex for the whole process, created on first use, which C++ makes thread-safe for a local
// static. Only onig_new runs under it; searches take no lock.
std::mutex& compile_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Some Oniguruma messages quote the offending piece of the pattern, which the library takes from
// `info`. Compile errors pass it, while initialisation and search errors have only the code.
std::string onig_message(int code, OnigErrorInfo* info = nullptr) {
    OnigUChar buffer[ONIG_MAX_ERROR_MESSAGE_LEN];
    if (info != nullptr) {
        onig_error_code_to_str(buffer, code, info);
    } else {
        onig_error_code_to_str(buffer, code);
    }
    return reinterpret_cast<const char*>(buffer);
}

// Returns false in every case, so a caller can record the reason and leave in one statement; a
// null `error` just drops the text.
bool fail(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

} // namespace

// Sole owner of a compiled pattern. The pointer stays null until onig_new succeeds, and the
// destructor relies on that to know whether there is something to free.
struct Regex::Impl {
    OnigRegex regex = nullptr;
    ~Impl() {
        if (regex != nullptr) {
            onig_free(regex);
        }
    }
};

// Threads that arrive during the first call wait in call_once until `status` is written, so none
// of them reads it half set. A failed initialisation is not retried.
int regex_initialize() {
    static std::once_flag once;
    static int status = ONIG_NORMAL;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        status                   = onig_initialize(encodings, 1);
    });
    return status;
}

// These are defaulted here rather than in the header because unique_ptr can delete an Impl only
// where its type is complete. A moved-from Regex holds a null impl_, and searching it reports that
// it has not been compiled.
Regex::Regex() = default;
Regex::~Regex() = default;
Regex::Regex(Regex&& other) noexcept = default;
Regex& Regex::operator=(Regex&& other) noexcept = default;

bool Regex::compile(const std::string& pattern, std::string* error) {
    if (error != nullptr) {
        error->clear();
    }
    const int status = regex_initialize();
    if (status != ONIG_NORMAL) {
        return fail(error, onig_message(status));
    }
    if (pattern.size() > kMaxOffset) {
        return fail(error, "regex pattern exceeds Oniguruma's offset range");
    }
    // Oniguruma takes character lengths from lead bytes, so a sequence cut off at the end could
    // carry it past the buffer.
    if (!pattern.empty() && !is_valid_utf8(pattern)) {
        return fail(error, "regex pattern is not valid UTF-8");
    }
    // Compilation works on a local Impl; impl_ is replaced only after success, which is what keeps
    // the earlier pattern usable after a failure.
    auto compiled     = std::make_unique<Impl>();
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    OnigErrorInfo info{};
    int result;
    {
        std::lock_guard<std::mutex> lock(compile_mutex());
        result = onig_new(&compiled->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_ONIGURUMA, &info);
    }
    if (result != ONIG_NORMAL) {
        // Without this reset, ~Impl would free the same object a second time.
        compiled->regex = nullptr; // onig_new frees its object on failure
        return fail(error, onig_message(result, &info));
    }
    impl_ = std::move(compiled);
    return true;
}

namespace {

// One search over a checked text: its region and match parameters are freed
// with it.
class Search {
public:
    // Copying is disabled because two copies would free the same region and match parameters.
    Search() = default;
    Search(const Search&)            = delete;
    Search& operator=(const Search&) = delete;
    ~Search() {
        if (region_ != nullptr) {
            onig_region_free(region_, 1);
        }
        if (param_ != nullptr) {
            onig_free_match_param(param_);
        }
    }

    // Checks the text and allocates what a search needs; false with the reason.
    bool prepare(OnigRegex regex, const std::string& text, std::string* error) {
        // Call this once per Search, since a second call would overwrite the owned pointers. A
        // return halfway through needs no cleanup of its own: the destructor frees whatever was
        // already allocated.
        if (regex == nullptr) {
            return fail(error, "regex has not been compiled");
        }
        if (text.size() > kMaxOffset) {
            return fail(error, "regex input exceeds Oniguruma's offset range");
        }
        if (!text.empty() && !is_valid_utf8(text)) {
            return fail(error, "regex input is not valid UTF-8");
        }
        region_ = onig_region_new();
        if (region_ == nullptr) {
            return fail(error, "failed to allocate regex match region");
        }
        param_ = onig_new_match_param();
        if (param_ == nullptr) {
            return fail(error, "failed to allocate regex match parameters");
        }
        onig_initialize_match_param(param_);
        // Must follow onig_initialize_match_param, which resets the limits to the library's
        // defaults.
        onig_set_retry_limit_in_search_of_match_param(param_, kSearchRetryLimit);
        regex_ = regex;
        // These pointers refer into the caller's string, which must stay alive and unchanged for
        // as long as the Search is used.
        begin_ = reinterpret_cast<const OnigUChar*>(text.data());
        end_   = begin_ + text.size();
        return true;
    }

    // Searches from `start` to the end of the text: the match's start
    // offset, ONIG_MISMATCH or another (negative) error code.
    int from(size_t start) {
        // The full text is passed along with the start position, so look-behind and anchors still
        // see what precedes `start`. Searching a substring instead would let "^" match at every
        // restart.
        return onig_search_with_param(regex_, begin_, end_, begin_ + start, end_, region_, ONIG_OPTION_NONE, param_);
    }

    // Entry 0 of the region is the whole match. It is meaningful only after from() returned a
    // non-negative value.
    std::pair<size_t, size_t> match() const {
        return {static_cast<size_t>(region_->beg[0]), static_cast<size_t>(region_->end[0])};
    }

    // Reads the lead byte at `at`, so the offset must lie before the end of the text and on a
    // character boundary.
    size_t char_length(size_t at) const {
        return static_cast<size_t>(ONIGENC_MBC_ENC_LEN(ONIG_ENCODING_UTF8, begin_ + at));
    }

private:
    OnigRegex regex_        = nullptr;
    OnigRegion* region_     = nullptr;
    OnigMatchParam* param_  = nullptr;
    const OnigUChar* begin_ = nullptr;
    const OnigUChar* end_   = nullptr;
};

} // namespace

bool Regex::find_matches(const std::string& text, std::vector<std::pair<size_t, size_t>>& matches,
                         std::string* error) const {
    matches.clear();
    if (error != nullptr) {
        error->clear();
    }
    Search search;
    if (!search.prepare(impl_ ? impl_->regex : nullptr, text, error)) {
        return false;
    }
    size_t start = 0;
    // The bound is inclusive because a pattern may match emptily at the very end, for example at
    // offset 2 of "ab".
    while (start <= text.size()) {
        const int found = search.from(start);
        if (found == ONIG_MISMATCH) {
            break;
        }
        if (found < 0) {
            matches.clear();
            return fail(error, onig_message(found));
        }
        const auto [match_start, match_end] = search.match();
        // Keeps empty matches from looping forever. With "a*" on "baa", (0,0) is stored, the
        // repeat at 0 is skipped and start moves to 1, (1,3) is stored, and the empty match at 3
        // ends the loop.
        if (match_start == match_end && !matches.empty() && match_end == matches.back().second) {
            if (start == text.size()) {
                break;
            }
            // Steps over a whole character, because a search starting inside a multi-byte sequence
            // would begin at a continuation byte.
            start += search.char_length(start);
            continue;
        }
        matches.emplace_back(match_start, match_end);
        start = match_end;
    }
    return true;
}

bool Regex::contains_match(const std::string& text, bool& found, std::string* error, size_t* start) const {
    found = false;
    if (error != nullptr) {
        error->clear();
    }
    Search search;
    if (!search.prepare(impl_ ? impl_->regex : nullptr, text, error)) {
        return false;
    }
    const int result = search.from(0);
    // A mismatch is a successful search with `found` left false; only other negative codes count
    // as failures.
    if (result == ONIG_MISMATCH) {
        return true;
    }
    if (result < 0) {
        return fail(error, onig_message(result));
    }
    found = true;
    if (start != nullptr) {
        *start = static_cast<size_t>(result);
    }
    return true;
}

} // namespace vx
