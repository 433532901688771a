// Command-line option tables: the parser, the help printer and the small
// parsers that function options are built from.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"

namespace {

// Matches on either name, exactly and by case. An empty name in a row means that the option has no
// such form and is skipped, because without that test an empty command-line argument would match
// each row that lacks a short or long name.
template <typename Row>
bool row_matches(const Row& row, const std::string& arg) {
    return (!row.short_name.empty() && row.short_name == arg) || (!row.long_name.empty() && row.long_name == arg);
}

// Writes to one place at most. The optional target is preferred when both pointers are set, and a
// row with two null pointers accepts its option but drops the value.
template <typename T>
void store(T* target, std::optional<T>* optional_target, T value) {
    if (optional_target) {
        *optional_target = std::move(value);
    } else if (target) {
        *target = std::move(value);
    }
}

// Combines the new text with what the target already holds, so a repeated option can add to a list
// instead of replacing it. With ',' as separator, the values "a=1" and then "b=2" leave "a=1,b=2";
// with separator 0 the second value replaces the first.
void store_text(const StringOption& row, const std::string& value) {
    std::string current;
    if (row.optional_target) {
        // The old value is read from the same target that store() will later write, with the
        // optional one first. An unset optional counts as empty, so the first value gets no
        // leading separator.
        current = row.optional_target->value_or("");
    } else if (row.target) {
        current = *row.target;
    }
    std::string result;
    if (row.append_separator == 0 || current.empty()) {
        result = value;
    } else {
        result = current;
        // A nonzero separator outside 1 to 255 does not fit in one byte; the two texts are then
        // joined with nothing between them.
        if (row.append_separator >= 1 && row.append_separator <= 255) {
            result += static_cast<char>(row.append_separator);
        }
        result += value;
    }
    store(row.target, row.optional_target, std::move(result));
}

// Outcome of matching one argument against the tables.
enum class Match { None, Done, MissingValue, Failed };

// Looks the argument at index up and applies the first matching row;
// `consumed` receives the number of further arguments used, `ok` what a
// function option reports of its own outcome (a stop it asked for, such as
// "--help", is no invalid parameter).
Match apply_argument(int argc, const char* const* argv, int index, const ArgOptions& table, int& consumed,
                     bool& ok) {
    const std::string arg = argv_to_utf8(index, argv);
    const bool has_value  = index + 1 < argc;
    consumed              = 0;
    // The kinds are searched in a fixed order: string, int, float, bool, then function options. If
    // a name occurs twice in a table, the first hit in that order is applied and the later row is
    // never reached.
    for (const StringOption& row : table.string_options) {
        if (row_matches(row, arg)) {
            // Only the end of the argument list counts as a missing value. A next argument that
            // starts with a dash is taken as the value.
            if (!has_value) return Match::MissingValue;
            store_text(row, argv_to_utf8(index + 1, argv));
            consumed = 1;
            return Match::Done;
        }
    }
    for (const IntOption& row : table.int_options) {
        if (row_matches(row, arg)) {
            if (!has_value) return Match::MissingValue;
            store<int32_t>(row.target, row.optional_target, std::stoi(argv_to_utf8(index + 1, argv)));
            consumed = 1;
            return Match::Done;
        }
    }
    for (const FloatOption& row : table.float_options) {
        if (row_matches(row, arg)) {
            if (!has_value) return Match::MissingValue;
            store<float>(row.target, row.optional_target, std::stof(argv_to_utf8(index + 1, argv)));
            consumed = 1;
            return Match::Done;
        }
    }
    for (const BoolOption& row : table.bool_options) {
        if (row_matches(row, arg)) {
            // A switch uses no further argument, so `consumed` stays 0. The row supplies the value
            // to store, which lets a row turn a setting off as well as on.
            store<bool>(row.target, row.optional_target, row.store_value);
            return Match::Done;
        }
    }
    for (const ManualOption& row : table.manual_options) {
        if (row_matches(row, arg)) {
            // Cleared before the callback runs, so a negative result counts as a failure unless
            // the callback itself sets `ok` to true.
            ok                 = false;
            // The callback gets the index of the option itself and returns how many arguments
            // after it were used. A row without a callback is treated like a failed one.
            const int32_t used = row.cb ? row.cb(argc, argv, index, ok) : -1;
            if (used < 0) return Match::Failed;
            consumed = used;
            return Match::Done;
        }
    }
    return Match::None;
}

// Builds the name part of a help line, for example "-m, --model <string>", or just "--fa" when
// there is neither a short name nor a label.
std::string left_column(const std::string& short_name, const std::string& long_name, const char* label) {
    std::string text = short_name;
    if (!short_name.empty() && !long_name.empty()) {
        text += ", ";
    }
    text += long_name;
    if (label) {
        text += " ";
        text += label;
    }
    return text;
}

} // namespace

// A null entry reads as an empty string. The index is not checked against a count, so callers
// compare it with argc first.
std::string argv_to_utf8(int index, const char* const* argv) { return argv[index] ? argv[index] : ""; }

// Starts after the program name and stops at the first problem. Options applied before that point
// keep their stored values, so a false result can leave the targets partly updated.
bool parse_options(int argc, const char* const* argv, const std::vector<ArgOptions>& options_list) {
    for (int i = 1; i < argc; ++i) {
        Match match  = Match::None;
        int consumed = 0;
        bool ok      = false; // per argument
        for (const ArgOptions& table : options_list) {
            match = apply_argument(argc, argv, i, table, consumed, ok);
            // Tables are tried in list order, and any result other than None ends the search. A
            // missing value in one table is therefore reported even if a later table knows the
            // same name.
            if (match != Match::None) break;
        }
        const std::string arg = argv_to_utf8(i, argv);
        switch (match) {
            case Match::None:
                EX_LOG_ERROR("error: unknown argument: %s", arg.c_str());
                return false;
            case Match::MissingValue:
                EX_LOG_ERROR("error: invalid parameter for argument \"%s\": \"%s\"", arg.c_str(), "");
                return false;
            case Match::Failed:
                if (ok) {
                    return false; // the option stopped the parse on purpose
                }
                EX_LOG_ERROR("error: invalid parameter for argument \"%s\": \"%s\"", arg.c_str(), arg.c_str());
                return false;
            // The loop's own increment steps over the option and this addition steps over its
            // values. For "-t 8" at i = 1, consumed is 1, i becomes 2 here and the next round
            // starts at 3.
            case Match::Done: i += consumed; break;
        }
    }
    return true;
}

void ArgOptions::print() const {
    struct Line {
        std::string left;
        // Points into the option rows, which stay unchanged while print() runs, so the help texts
        // need no copy.
        const std::string* desc;
    };
    std::vector<Line> lines;
    for (const auto& row : string_options) lines.push_back({left_column(row.short_name, row.long_name, "<string>"), &row.desc});
    for (const auto& row : int_options) lines.push_back({left_column(row.short_name, row.long_name, "<int>"), &row.desc});
    for (const auto& row : float_options) lines.push_back({left_column(row.short_name, row.long_name, "<float>"), &row.desc});
    for (const auto& row : bool_options) lines.push_back({left_column(row.short_name, row.long_name, nullptr), &row.desc});
    for (const auto& row : manual_options) lines.push_back({left_column(row.short_name, row.long_name, nullptr), &row.desc});

    size_t max_left = 0;
    // The widest left column must be known before the first line is written, which is why all
    // lines are collected beforehand.
    for (const Line& line : lines) max_left = std::max(max_left, line.left.size());
    // Two leading spaces, the widest name and a gap of four give the column where descriptions
    // start.
    const size_t indent = max_left + 6;
    // Keeps lines within 120 columns, since 114 - max_left equals 120 - indent. A max_left of 30
    // gives indent 36 and width 84. From indent 120 on, the unsigned subtraction would reach zero
    // or wrap around, so a fixed 40 is used.
    const size_t width  = indent >= 120 ? 40 : 114 - max_left;

    std::string out;
    for (const Line& line : lines) {
        out += "  ";
        out += line.left;
        out.append(max_left + 4 - line.left.size(), ' ');
        out += wrap_text(*line.desc, width, indent);
        out += "\n";
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
}

// Breaks text into lines of at most `width` bytes. Newlines in the text are kept, while other
// whitespace shrinks to single spaces. The first line gets no indent, because print() has already
// padded up to that column.
std::string ArgOptions::wrap_text(const std::string& text, size_t width, size_t indent) {
    // A zero width could never place a character; one column is the least.
    width = std::max<size_t>(width, 1);
    std::string out;
    size_t line_len = 0;
    auto new_line   = [&]() {
        out += '\n';
        out.append(indent, ' ');
        line_len = 0;
    };
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Tested before isspace(), which also accepts a newline and would swallow the intended
        // break.
        if (c == '\n') {
            new_line();
            ++i;
            continue;
        }
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        std::string word = text.substr(i, end - i);
        i                = end;
        while (!word.empty()) {
            const size_t gap = line_len > 0 ? 1 : 0;
            // The gap counts too: with width 10, "hello world" needs 5 + 1 + 5 = 11, so "world"
            // moves down.
            if (line_len + gap + word.size() <= width) {
                if (gap) out += ' ';
                out += word;
                line_len += gap + word.size();
                break;
            }
            // Retry the whole word on a fresh line first; it is cut only if it does not fit there
            // either. With width 4, "abcdefghij" becomes "abcd", "efgh" and "ij".
            if (line_len > 0) {
                new_line();
                continue;
            }
            // Longer than a whole line: cut it.
            out += word.substr(0, width);
            word = word.substr(width);
            if (word.empty()) {
                line_len = width;
            } else {
                new_line();
            }
        }
    }
    return out;
}

// Accepts exactly "on" or "off", in lower case. The target changes only on success, so a rejected
// value leaves an earlier setting in place.
int32_t parse_on_off_arg(int argc, const char* const* argv, int index, const char* name, std::optional<bool>& target) {
    if (index + 1 >= argc) {
        EX_LOG_ERROR("%s requires 'on' or 'off'", name);
        return -1;
    }
    const std::string value = argv_to_utf8(index + 1, argv);
    if (value == "on") {
        target = true;
    } else if (value == "off") {
        target = false;
    } else {
        EX_LOG_ERROR("invalid %s value '%s'; expected 'on' or 'off'", name, value.c_str());
        return -1;
    }
    return 1;
}

// Accepts a finite number of zero or more that fills the whole argument, and writes the target
// only after every check has passed.
int32_t parse_scale_override(int argc, const char* const* argv, int index, std::optional<float>& target) {
    if (index + 1 >= argc) {
        return -1;
    }
    const std::string value = argv_to_utf8(index + 1, argv);
    // strtof() consumes nothing from an empty text, so the end-pointer test below would accept it
    // as 0.
    if (value.empty()) {
        return -1;
    }
    char* end         = nullptr;
    // strtof() sets errno on a range error but does not clear it on success, so an old ERANGE
    // would reject a good number.
    errno             = 0;
    const float scale = std::strtof(value.c_str(), &end);
    // Trailing characters are refused: "1.5x" stops at the "x", short of the end.
    if (end != value.c_str() + value.size() || errno == ERANGE) {
        return -1;
    }
    // strtof() also reads "inf" and "nan", which are excluded here.
    if (!std::isfinite(scale) || scale < 0.0f) {
        return -1;
    }
    // The reciprocal must fit in a float as well. For 1e-39 it would be 1e39, beyond the float
    // maximum of about 3.4e38. Zero skips this test and is accepted.
    if (scale > 0.0f && !std::isfinite(1.0f / scale)) {
        return -1;
    }
    target = scale;
    return 1;
}

// Both callbacks keep a pointer to `level`, so that variable must live as long as the options are
// used. They write the same integer, so the one given last on the command line wins.
void add_log_options(ArgOptions& options, int& level) {
    int* level_ptr = &level;
    options.manual_options.push_back(
        {"", "--log-level", "minimum log level, one of [debug, verbose, info, warn, error] (default: info)",
         ManualFunction::make_function([level_ptr](int argc, const char* const* argv, int index) -> int32_t {
             if (index + 1 >= argc) {
                 return -1;
             }
             const std::string text = argv_to_utf8(index + 1, argv);
             if (!parse_log_level(text, *level_ptr)) {
                 EX_LOG_ERROR("invalid log level %s, must be one of [debug, verbose, info, warn, error]", text.c_str());
                 return -1;
             }
             return 1;
         })});
    options.manual_options.push_back({"-v", "--verbose", "equivalent to --log-level verbose",
                                      ManualFunction::make_function([level_ptr](int, const char* const*, int) -> int32_t {
                                          *level_ptr = VX_LOG_VERBOSE;
                                          return 0;
                                      })});
}
