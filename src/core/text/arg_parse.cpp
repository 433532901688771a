/*
 * Turns argument text into values without letting a conversion exception escape. The list parser
 * splits at commas and semicolons, then at the first equals sign, and drops what it cannot use;
 * the strict parsers return false and leave the output untouched unless the whole text is a value.
 */
#include <algorithm>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "core/log.h"
#include "core/text/arg_parse.h"
#include "core/util.h"

KeyValueArgs parse_key_value_args(const char* text, const char* description) {
    KeyValueArgs pairs;
    if (text == nullptr || *text == '\0') {
        return pairs;
    }
    if (description == nullptr) {
        description = "key=value arg";
    }
    const size_t length = strlen(text);
    size_t start        = 0;
    // Each pass moves start one past a separator or past the end, so the loop ends when start is
    // length + 1. Empty items, as in "a=1,,b=2", vanish without a warning.
    while (start <= length) {
        size_t end = start;
        while (end < length && text[end] != ',' && text[end] != ';') {
            ++end;
        }
        const std::string item = trim(std::string(text + start, end - start));
        start                  = end + 1;
        if (item.empty()) {
            continue;
        }
        // Only the first '=' splits, so "a=b=c" gives the key "a" and the value "b=c".
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            LOG_WARN("ignoring malformed %s '%s'", description, item.c_str());
            continue;
        }
        pairs.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
    }
    return pairs;
}

KeyValueArgs parse_key_value_args(const std::string& text, const char* description) {
    return parse_key_value_args(text.c_str(), description);
}

// Converts the whole text with `convert` (a std::sto* call that reports how
// many characters it used); trailing whitespace is allowed, anything else fails.
template <typename T, typename Convert>
static bool parse_strict(const std::string& text, T& value, Convert convert) {
    // std::sto* throws for text without a number and for values out of range; both become false.
    // Checking the unused rest rejects "1.5" as an int, since std::stoi stops after the "1".
    try {
        size_t used    = 0;
        const T parsed = convert(text, &used);
        if (!trim(text.substr(used)).empty()) {
            return false;
        }
        value = parsed;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool parse_strict_float(const std::string& text, float& value) {
    return parse_strict(text, value, [](const std::string& t, size_t* used) { return std::stof(t, used); });
}

bool parse_strict_int(const std::string& text, int& value) {
    return parse_strict(text, value, [](const std::string& t, size_t* used) { return std::stoi(t, used, 10); });
}

bool parse_strict_bool(const std::string& text, bool& value) {
    const std::string word = to_lower(trim(text));
    if (word == "1" || word == "true" || word == "yes" || word == "on") {
        value = true;
        return true;
    }
    if (word == "0" || word == "false" || word == "no" || word == "off") {
        value = false;
        return true;
    }
    return false;
}

int32_t saturating_trunc_int32(float v) {
    if (!(v == v)) {
        return 0;
    }
    // The float constant rounds to 2^31, one above INT32_MAX. The next float below it is
    // 2147483520, so whatever passes both bounds can be cast without overflow.
    if (v >= 2147483647.0f) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}
