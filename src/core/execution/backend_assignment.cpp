/*
 * Turns assignment texts such as "gpu0,te=cpu" into a default value plus per-module overrides, and
 * answers lookups from that record. The general parser splits the text into items, resolves module
 * names through an alias table and stores the values without judging them. The on/off/auto parser
 * runs the general one on each item, then checks the value and whether the module may be
 * configured, and hands over its result only when every item passed. In both, a later item
 * replaces an earlier one for the same target.
 */
#include "core/execution/backend_assignment.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/util.h"

namespace {

// Maps one accepted spelling to its module. A key containing an upper-case letter, '-' or '_'
// could not match, since lookups are normalised first.
struct ModuleAlias {
    const char*     key;
    VXBackendModule module;
};

// Keys are compared lower-cased with every '-' and '_' removed.
const ModuleAlias kModuleAliases[] = {
    {"diffusion", VX_BACKEND_MODULE_DIFFUSION},
    {"dit", VX_BACKEND_MODULE_DIFFUSION},
    {"unet", VX_BACKEND_MODULE_DIFFUSION},
    {"model", VX_BACKEND_MODULE_DIFFUSION},
    {"te", VX_BACKEND_MODULE_TE},
    {"clip", VX_BACKEND_MODULE_TE},
    {"text", VX_BACKEND_MODULE_TE},
    {"textencoder", VX_BACKEND_MODULE_TE},
    {"textencoders", VX_BACKEND_MODULE_TE},
    {"conditioner", VX_BACKEND_MODULE_TE},
    {"cond", VX_BACKEND_MODULE_TE},
    {"llm", VX_BACKEND_MODULE_TE},
    {"t5", VX_BACKEND_MODULE_TE},
    {"t5xxl", VX_BACKEND_MODULE_TE},
    {"clipvision", VX_BACKEND_MODULE_CLIP_VISION},
    {"vision", VX_BACKEND_MODULE_CLIP_VISION},
    {"vae", VX_BACKEND_MODULE_VAE},
    {"firststage", VX_BACKEND_MODULE_VAE},
    {"autoencoder", VX_BACKEND_MODULE_VAE},
    {"tae", VX_BACKEND_MODULE_VAE},
    {"controlnet", VX_BACKEND_MODULE_CONTROLNET},
    {"control", VX_BACKEND_MODULE_CONTROLNET},
    {"photomaker", VX_BACKEND_MODULE_PHOTOMAKER},
    {"photomakerid", VX_BACKEND_MODULE_PHOTOMAKER},
    {"pmid", VX_BACKEND_MODULE_PHOTOMAKER},
    {"photo", VX_BACKEND_MODULE_PHOTOMAKER},
    {"upscaler", VX_BACKEND_MODULE_UPSCALER},
    {"esrgan", VX_BACKEND_MODULE_UPSCALER},
    {"hires", VX_BACKEND_MODULE_UPSCALER},
    {"detector", VX_BACKEND_MODULE_DETECTOR},
    {"adetailer", VX_BACKEND_MODULE_DETECTOR},
    {"yolo", VX_BACKEND_MODULE_DETECTOR},
    {"audioencoder", VX_BACKEND_MODULE_AUDIO_ENCODER},
    {"audio", VX_BACKEND_MODULE_AUDIO_ENCODER},
};

// Expects a key already in lower case. "clip_vision" becomes "clipvision" and must equal an alias
// in full, so it does not fall under "clip", which means the text encoder. On a miss *module is
// left untouched.
bool lookup_module(const std::string& lower_key, VXBackendModule* module) {
    std::string key = lower_key;
    key.erase(std::remove_if(key.begin(), key.end(), [](char c) { return c == '-' || c == '_'; }), key.end());
    for (const ModuleAlias& alias : kModuleAliases) {
        if (key == alias.key) {
            *module = alias.module;
            return true;
        }
    }
    return false;
}

// Callers may pass null when they only want the true or false result.
void set_error(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

// The comparison is exact and the parser lower-cases keys but not values, so "ON" is rejected.
bool is_operation_mode(const std::string& value) {
    return value == "on" || value == "off" || value == "auto";
}

// Diffusion, VAE and ControlNet accept both switches; the text, vision and audio encoders accept
// flash attention only. A module added to the enum is refused for both until it is listed here.
bool operation_configurable(VXBackendModule module, bool direct_convolution) {
    switch (module) {
    case VX_BACKEND_MODULE_DIFFUSION:
    case VX_BACKEND_MODULE_VAE:
    case VX_BACKEND_MODULE_CONTROLNET:
        return true;
    case VX_BACKEND_MODULE_TE:
    case VX_BACKEND_MODULE_CLIP_VISION:
    case VX_BACKEND_MODULE_AUDIO_ENCODER:
        return !direct_convolution;
    default:
        return false;
    }
}

} // namespace

const char* vx_backend_module_name(VXBackendModule module) {
    // The order must follow the enum values, and the bound of 8 below must grow with the list.
    // Each of these names is also accepted by lookup_module, so a printed name can be used as a
    // key.
    static const char* const names[] = {"diffusion",  "te",       "clip_vision", "vae",          "controlnet",
                                        "photomaker", "upscaler", "detector",    "audio_encoder"};
    const int value = static_cast<int>(module);
    return value >= 0 && value <= 8 ? names[value] : "unknown";
}

void VXBackendAssignment::set_default(const std::string& value) { default_backend = trim_copy(value); }

// An empty value still creates an entry, which then hides the default in get() and makes empty()
// return false.
void VXBackendAssignment::set_module(VXBackendModule module, const std::string& value) {
    module_backends[module] = trim_copy(value);
}

// Uses find because operator[] would insert an entry and is not available on a const map. The
// result refers into the record, so it should not be kept across changes to it.
const std::string& VXBackendAssignment::get(VXBackendModule module) const {
    auto it = module_backends.find(module);
    return it != module_backends.end() ? it->second : default_backend;
}

bool VXBackendAssignment::empty() const { return default_backend.empty() && module_backends.empty(); }

// For "gpu0, te=cpu, VAE=gpu1" the default is gpu0, te maps to cpu and vae to gpu1. Null for the
// record returns false without an error text, while blank text succeeds and leaves the record
// empty.
bool vx_parse_backend_assignment(const std::string& text, VXBackendAssignment* assignment, std::string* error) {
    if (assignment == nullptr) {
        return false;
    }
    assignment->default_backend.clear();
    assignment->module_backends.clear();
    const std::string trimmed = trim_copy(text);
    if (trimmed.empty()) {
        return true;
    }
    for (const std::string& raw : split_copy(trimmed, ',')) {
        const std::string item = trim_copy(raw);
        // Stray commas are harmless: "a,,b" reads as "a" and then "b", which leaves b as the
        // default.
        if (item.empty()) {
            continue;
        }
        // Only the first '=' separates, so "te=a=b" gives te the value "a=b".
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            assignment->set_default(item);
            continue;
        }
        const std::string key   = trim_copy(item.substr(0, eq));
        const std::string value = trim_copy(item.substr(eq + 1));
        if (key.empty() || value.empty()) {
            set_error(error, "invalid backend assignment '" + item + "'");
            return false;
        }
        // Only the key is lower-cased; the value keeps its spelling, and the error below quotes
        // the key as typed.
        const std::string lower = to_lower(key);
        if (lower == "all" || lower == "default" || lower == "*") {
            assignment->set_default(value);
            continue;
        }
        // The initial value is only a placeholder: set_module is reached only after lookup_module
        // has written the match.
        VXBackendModule module = VX_BACKEND_MODULE_DIFFUSION;
        if (!lookup_module(lower, &module)) {
            set_error(error, "unknown backend module '" + key + "'");
            return false;
        }
        assignment->set_module(module, value);
    }
    return true;
}

bool parse_operation_assignment(const std::string& text, VXBackendAssignment* assignment, std::string* error,
                                bool direct_convolution) {
    if (assignment == nullptr) {
        return false;
    }
    const std::string   label = direct_convolution ? "direct convolution" : "flash attention";
    // Everything is collected here and moved out at the end, which is what leaves the caller's
    // record unchanged when an item fails. Text without items yields just "auto".
    VXBackendAssignment result;
    result.default_backend = "auto";
    for (const std::string& item : split_copy(text, ',')) {
        // A fresh record per item holds either a default or one module entry, or nothing for a
        // blank item, so items are checked in the order they were written.
        VXBackendAssignment parsed;
        if (!vx_parse_backend_assignment(item, &parsed, error)) {
            return false;
        }
        // Empty here means the item named a module or was blank, so the default found so far
        // stays.
        if (!parsed.default_backend.empty()) {
            if (!is_operation_mode(parsed.default_backend)) {
                set_error(error, "invalid " + label + " mode '" + parsed.default_backend +
                                     "': expected on, off, or auto");
                return false;
            }
            result.default_backend = parsed.default_backend;
        }
        for (const auto& entry : parsed.module_backends) {
            // The module is checked before its value: with direct convolution, "te=maybe" reports
            // that te is not configurable, not that the mode is invalid.
            if (!operation_configurable(entry.first, direct_convolution)) {
                set_error(error, label + " is not configurable for module '" +
                                     vx_backend_module_name(entry.first) + "'");
                return false;
            }
            if (!is_operation_mode(entry.second)) {
                set_error(error, "invalid " + label + " mode '" + entry.second + "': expected on, off, or auto");
                return false;
            }
            result.module_backends[entry.first] = entry.second;
        }
    }
    *assignment = std::move(result);
    return true;
}

// Accepts "te=off", which the direct convolution parser below refuses.
bool vx_parse_flash_attention_assignment(const std::string& text, VXBackendAssignment* assignment,
                                         std::string* error) {
    return parse_operation_assignment(text, assignment, error, false);
}

bool vx_parse_conv_direct_assignment(const std::string& text, VXBackendAssignment* assignment, std::string* error) {
    return parse_operation_assignment(text, assignment, error, true);
}
