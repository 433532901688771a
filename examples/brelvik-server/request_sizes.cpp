/*
 * Judges the width and height a request asks for, and words the messages for a size that is
 * refused or changed. request_size_error looks at the request body, size_change_warning compares
 * the size asked for with the one given in its place, and generated_size_warning compares it with
 * the size the generation info reports. They share no state, and each returns an empty string when
 * there is nothing to tell.
 */
#include "request_sizes.h"

#include "common.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

using json = nlohmann::json;

namespace request_sizes {
namespace {

// scaling_bounds compares its argument with the first entry by pointer, so callers must pass an
// element of this array and not a literal of their own.
constexpr const char* k_sides[] = {"width", "height"};

struct SideRange {
    int64_t min = 0;
    int64_t max = 0;
};

// A whole number bound of the configuration; none for anything else.
std::optional<int64_t> bound_value(const json& value) {
    // is_number_integer is true for unsigned numbers too, and these are capped before they become
    // signed: 5000000000 is read as 2147483647.
    if (value.is_number_integer()) {
        return value.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT32_MAX))
                                          : value.get<int64_t>();
    }
    if (value.is_number_float()) {
        // Drops the fraction, so a bound of 512.9 counts as 512.
        return static_cast<int64_t>(value.get<double>());
    }
    return std::nullopt;
}

// The bounds of `side` in the constraints: an object with numbers under
// "min" and "max" (as the scaling reads them).
std::optional<SideRange> bounds_of(const json& constrains, const char* side) {
    if (!constrains.is_object()) {
        return std::nullopt;
    }
    const auto it = constrains.find(side);
    if (it == constrains.end() || !it->is_object() || !it->contains("min") || !it->contains("max")) {
        return std::nullopt;
    }
    const std::optional<int64_t> min = bound_value((*it)["min"]);
    const std::optional<int64_t> max = bound_value((*it)["max"]);
    if (!min || !max) {
        return std::nullopt;
    }
    return SideRange{*min, *max};
}

// The bounds that scale a side: its own, else the other side's (either one
// scales both sides together).
std::optional<SideRange> scaling_bounds(const json& constrains, const char* side) {
    std::optional<SideRange> own = bounds_of(constrains, side);
    if (own) {
        return own;
    }
    // With bounds of 512 to 1024 on the height alone, the width also counts as scaled, and an
    // error about it quotes the height's range.
    return bounds_of(constrains, side == k_sides[0] ? k_sides[1] : k_sides[0]);
}

std::string range_text(int64_t min, int64_t max) {
    return std::to_string(min) + " to " + std::to_string(max);
}

} // namespace
} // namespace request_sizes

std::string request_size_error(const json& body, const json& constrains) {
    using namespace request_sizes;
    if (!body.is_object()) {
        return {};
    }
    for (const char* side : k_sides) {
        const auto it = body.find(side);
        // A missing side and a null one both count as unset and are not checked.
        if (it == body.end() || it->is_null()) {
            continue;
        }
        const json& value = *it;
        const bool integer = value.is_number_integer();
        int64_t number     = 0;
        if (integer) {
            // Without the cap, a number above INT64_MAX could turn negative in the cast. Capped,
            // it is still too large for either range below and is refused.
            number = value.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(),
                                                                                        uint64_t(INT64_MAX)))
                                                : value.get<int64_t>();
        }
        const std::string shown = json_value_shown(value);
        if (const std::optional<SideRange> bounds = scaling_bounds(constrains, side)) {
            // Bounds that scale do not limit the request itself: with 512 to 1024, a width of 4096
            // passes, while 0 and the float 512.0 are refused.
            if (!integer || number < 1 || number > INT32_MAX) {
                return std::string(side) + " must be a positive integer, not " + shown + " (this model scales " +
                       "sizes to fit " + range_text(bounds->min, bounds->max) + ")";
            }
            continue;
        }
        if (!integer || number < k_min_request_side || number > k_max_request_side) {
            return std::string(side) + " must be an integer from " +
                   range_text(k_min_request_side, k_max_request_side) + ", not " + shown;
        }
    }
    return {};
}

std::string size_change_warning(const json& asked, const json& given, const json& constrains,
                                const std::string& model) {
    using namespace request_sizes;
    std::string before, after;
    bool changed = false;
    for (const char* side : k_sides) {
        // A missing side reads as null, so a side left out and one set to null compare as equal.
        // The is_object tests are needed because value() throws on other types.
        const json was = asked.is_object() ? asked.value(side, json()) : json();
        const json now = given.is_object() ? given.value(side, json()) : json();
        changed        = changed || was != now;
        before += (before.empty() ? "" : " x ") + std::string(side) + " " + (was.is_null() ? "unset" : was.dump());
        after += (after.empty() ? "" : " x ") + (now.is_null() ? std::string("unset") : now.dump());
    }
    if (!changed) {
        return {};
    }
    std::string bounds;
    // Takes each side's own bounds, without the fallback to the other side, so the message lists
    // just the ranges the configuration states.
    for (const char* side : k_sides) {
        if (const std::optional<SideRange> range = bounds_of(constrains, side)) {
            bounds += (bounds.empty() ? "" : ", ") + std::string(side) + " " + range_text(range->min, range->max);
        }
    }
    const std::string why = bounds.empty() ? "by the \"constrains\" of model '" + model + "'"
                                           : "to fit the bounds of model '" + model + "' (" + bounds + ")";
    return "the size " + before + " was changed to " + after + " " + why;
}

std::string generated_size_warning(const std::optional<int32_t>& width, const std::optional<int32_t>& height,
                                   const json& info) {
    if (!width || !height || !info.is_object()) {
        return {};
    }
    const json made_width  = info.value("width", json());
    const json made_height = info.value("height", json());
    // Both sides must be reported as integers before they are compared; otherwise there is no
    // warning. A request for 500 x 500 that was made as 512 x 512 gets one.
    if (!made_width.is_number_integer() || !made_height.is_number_integer() ||
        (made_width.get<int64_t>() == *width && made_height.get<int64_t>() == *height)) {
        return {};
    }
    return "the size width " + std::to_string(*width) + " x height " + std::to_string(*height) +
           " was generated as " + made_width.dump() + " x " + made_height.dump() +
           ", the nearest size this model generates";
}
