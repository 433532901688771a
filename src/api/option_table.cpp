/*
 * Holds the one table of known parameters and the operations on stored values that depend on it.
 * The table is built on first use and is constant afterwards, so option entries can keep pointers
 * to its specs. Setters look a key up here, get a suggestion when it is unknown, and pass the
 * built value to be checked and stored. The remaining functions validate lists, or read stored
 * values back.
 */
#include "api/option_table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "core/api_error.h"
#include "core/media/tensor_views.h"
#include "core/text/edit_distance.h"

namespace vx::api {

// Fills only the four fields every parameter needs. Ranges, validator and the rest keep the
// initial values ParamSpec gives them.
ParamSpec parameter(const char* key, ParamType kind, uint32_t purposes, Binding binding) {
    ParamSpec spec;
    spec.key      = key;
    spec.kind     = kind;
    spec.purposes = purposes;
    spec.binding  = std::move(binding);
    return spec;
}

// Order counts: find_spec returns the first spec with a given key, and closest_key prefers the
// earlier one when distances tie.
std::vector<ParamSpec> make_specs() {
    std::vector<ParamSpec> specs;
    add_context_specs(specs);
    add_generation_specs(specs);
    add_sampling_specs(specs);
    add_cache_specs(specs);
    add_hires_specs(specs);
    add_tiling_specs(specs);
    add_postprocess_specs(specs);
    return specs;
}

namespace {

// Built by the first caller; concurrent first callers wait for it, and a
// build that throws is tried again by the next call.
const std::vector<ParamSpec>& all_specs() {
    static const std::vector<ParamSpec> specs = make_specs();
    return specs;
}

} // namespace

const ParamSpec* find_spec(const char* key) {
    const std::vector<ParamSpec>& specs = all_specs();
    if (key == nullptr) {
        return nullptr;
    }
    for (const ParamSpec& spec : specs) {
        // Exact match, case included; near misses are left to closest_key.
        if (std::strcmp(spec.key, key) == 0) {
            return &spec;
        }
    }
    return nullptr;
}

namespace {

// Names other image-generation programs give these settings; no edit
// distance leads from them to ours.
struct KeyAlias {
    const char* alias;
    // Must equal a key in the table, or closest_key passes over the alias.
    const char* key;
};
constexpr KeyAlias kKeyAliases[] = {
    {"steps", "sample.steps"},
    {"sampler", "sample.method"},
    {"sampler_name", "sample.method"},
    {"cfg", "sample.guidance.txt_cfg"},
    {"cfg_scale", "sample.guidance.txt_cfg"},
    {"guidance_scale", "sample.guidance.txt_cfg"},
    {"denoise", "strength"},
    {"denoising_strength", "strength"},
    {"negative", "negative_prompt"},
};

// A file key without its "_path" (or a guess without its "_file"), so that
// "vae", "vae_file" and "vae_path" meet.
std::string_view file_stem(std::string_view key) {
    for (std::string_view suffix : {std::string_view("_path"), std::string_view("_file")}) {
        // The strict comparison keeps a key that is nothing but a suffix, so the stem is never
        // empty.
        if (key.size() > suffix.size() && key.substr(key.size() - suffix.size()) == suffix) {
            return key.substr(0, key.size() - suffix.size());
        }
    }
    return key;
}

// Edits from `given` to the whole name, to it without a file ending, or to
// the part of a dotted name after its last ".", when at most `allowed`
// (otherwise allowed + 1). A name far longer or shorter than `given` costs a
// length comparison.
size_t name_distance(std::string_view given, std::string_view name, size_t allowed) {
    const size_t dot = name.rfind('.');
    size_t distance  = std::min(edit_distance_within(given, name, allowed),
                                edit_distance_within(file_stem(given), file_stem(name), allowed));
    if (dot != std::string_view::npos) {
        // Lets a short guess reach a nested key: "txt_cfg" is 0 edits from the tail of
        // "sample.guidance.txt_cfg", though far from the whole name.
        distance = std::min(distance, edit_distance_within(given, name.substr(dot + 1), allowed));
    }
    return distance;
}

} // namespace

std::string closest_key(const char* key, uint32_t purposes) {
    if (key == nullptr || key[0] == '\0') {
        return {};
    }
    const std::string_view given(key);
    for (const KeyAlias& alias : kKeyAliases) {
        const ParamSpec* spec = find_spec(alias.key);
        // The limit 0 accepts only an exact alias. An alias whose key does not fit the purposes is
        // skipped, and the search by distance still follows.
        if (edit_distance_within(given, alias.alias, 0) == 0 && spec != nullptr && (spec->purposes & purposes) != 0) {
            return alias.key;
        }
    }
    const size_t allowed = near_edit_limit(given.size());
    const ParamSpec* best = nullptr;
    // One more than allowed stands for no match. Names beyond the limit return the same number and
    // fail the strict comparison below, so an empty result means nothing was near.
    size_t best_distance  = allowed + 1;
    for (const ParamSpec& spec : all_specs()) {
        if ((spec.purposes & purposes) == 0) {
            continue;
        }
        const size_t distance = name_distance(given, spec.key, allowed);
        if (distance < best_distance) {
            best          = &spec;
            best_distance = distance;
        }
    }
    return best != nullptr ? best->key : std::string();
}

// The same search over a caller's list, with neither aliases nor purposes; the first of equally
// near names wins.
std::string closest_name(std::string_view given, const std::vector<std::string>& names) {
    if (given.empty()) {
        return {};
    }
    const std::string* best = nullptr;
    const size_t allowed    = near_edit_limit(given.size());
    size_t best_distance    = allowed + 1;
    for (const std::string& name : names) {
        const size_t distance = name_distance(given, name, allowed);
        if (distance < best_distance) {
            best          = &name;
            best_distance = distance;
        }
    }
    return best != nullptr ? *best : std::string();
}

// Checks the range, then the validator, and stores last, so a refused value leaves the earlier one
// untouched. The value must already hold the alternative of spec.kind, otherwise std::get throws.
vx_status_t store_value(vx_opt* params, const ParamSpec& spec, OptionValue&& value) {
    if (spec.kind == ParamType::Float) {
        const double v = std::get<double>(value);
        // The finite test is needed for NaN, which would pass both comparisons. The limits
        // themselves are accepted.
        if (!std::isfinite(v) || v < spec.float_min || v > spec.float_max) {
            return error(VX_STATUS_OUT_OF_RANGE, spec.key, "float must be finite and within supported range");
        }
    } else if (spec.kind == ParamType::Int) {
        const int64_t v = std::get<int64_t>(value);
        if (v < spec.int_min || v > spec.int_max) {
            return error(VX_STATUS_OUT_OF_RANGE, spec.key, "integer outside supported range");
        }
    }
    if (spec.validator && !spec.validator(value)) {
        // The text quotes the refused value through std::get<std::string>, so only string
        // parameters may have an accepted list.
        if (spec.accepted) {
            const std::string text = std::string(spec.message) + " '" + std::get<std::string>(value) + "'; expected " +
                                     spec.accepted();
            return error(VX_STATUS_INVALID_ARGUMENT, spec.key, text.c_str());
        }
        return error(VX_STATUS_INVALID_ARGUMENT, spec.key, spec.message);
    }
    // Creates the entry or reuses the one present. It has to follow the checks, as operator[]
    // would add an empty entry even for a refused value.
    OptionEntry& entry = params->values[spec.key];
    entry.spec         = &spec;
    entry.value        = std::move(value);
    return VX_STATUS_OK;
}

bool valid_layers(const OptionValue& value) {
    for (int32_t layer : std::get<std::vector<int32_t>>(value)) {
        if (layer < 0) {
            return false;
        }
    }
    return true;
}

// Accepts an empty list, or at least two values that fall strictly and end in exactly 0. So {14.0,
// 3.0, 0.0} passes, while {1.0, 1.0, 0.0} fails on the repeat and {0.0} on its length. The negated
// comparisons make NaN fail as well.
bool valid_sigmas(const OptionValue& value) {
    const std::vector<float>& sigmas = std::get<std::vector<float>>(value);
    if (sigmas.empty()) {
        return true;
    }
    if (sigmas.size() < 2 || sigmas.back() != 0.0f || !(sigmas[0] >= 0.0f)) {
        return false;
    }
    for (size_t i = 1; i < sigmas.size(); ++i) {
        if (!(sigmas[i] >= 0.0f && sigmas[i] < sigmas[i - 1])) {
            return false;
        }
    }
    return true;
}

vx::Image stored_image(const OptionValue& value) { return image_view(std::get<TensorValue>(value).tensor.get()); }

// Refers into the stored value, so it lasts only until the key is set again or unset. The list is
// empty unless the spec asks for frames.
const std::vector<vx::Image>& stored_frames(const OptionValue& value) { return std::get<TensorValue>(value).frames; }

// Tells whether an entry exists, not whether it differs from the default.
bool is_set(const vx_opt* params, const char* key) {
    return params != nullptr && key != nullptr && params->values.find(std::string_view(key)) != params->values.end();
}

bool has_prefix(const vx_opt* params, const char* prefix) {
    if (params == nullptr || prefix == nullptr) {
        return false;
    }
    const std::string_view p(prefix);
    // Keys are sorted, so the first one not below the prefix is the only candidate. For "sample."
    // with "prompt", "sample.steps" and "strength" stored, the search lands on "sample.steps";
    // without that key it lands on "strength", which does not match.
    auto it = params->values.lower_bound(p);
    return it != params->values.end() && std::string_view(it->first).substr(0, p.size()) == p;
}

} // namespace vx::api
