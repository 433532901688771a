// The parsers of key=value argument strings and of strict values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using KeyValueArgs = std::vector<std::pair<std::string, std::string>>;

// Splits "k=v, k2=v2; ..." into ordered pairs; malformed items are warned
// about (naming `description`) and skipped.
KeyValueArgs parse_key_value_args(const char* text, const char* description = "key=value arg");
KeyValueArgs parse_key_value_args(const std::string& text, const char* description = "key=value arg");

bool parse_strict_float(const std::string& text, float& value);
bool parse_strict_int(const std::string& text, int& value);
bool parse_strict_bool(const std::string& text, bool& value);

// trunc(v) as a 32-bit int, saturating at the ends of the range; NaN gives 0.
int32_t saturating_trunc_int32(float v);
