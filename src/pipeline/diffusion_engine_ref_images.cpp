// Reference-image parameters of a request: the model version's preset, then
// the request's "ref_image_args" overrides.
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "pipeline/diffusion_engine.h"
#include "registry/model_registry.h"
#include "registry/ref_image_presets.h"

namespace {

std::string preset_names() {
    std::string names;
    for (const auto& preset : REF_IMAGE_PRESETS) {
        // The separator goes in front of each name but the first, so the list has no trailing
        // comma.
        names += (names.empty() ? "" : ", ") + preset.first;
    }
    return names;
}

// One of the listed words, exactly; false (value unchanged) for any other text.
template <typename Enum>
bool parse_word(const std::string& text, std::initializer_list<std::pair<const char*, Enum>> words, Enum& value) {
    // The comparison is case-sensitive and takes no abbreviations, so "Fixed" does not match
    // "fixed".
    for (const auto& [word, meaning] : words) {
        if (text == word) {
            value = meaning;
            return true;
        }
    }
    return false;
}

// Maps a key to the switch of that name inside `p`. Null means that the key is not a switch, and
// `apply_override` then tries the other kinds. The pointer is valid only as long as `p` is.
bool* bool_field(RefImageParams& p, const std::string& key) {
    if (key == "pass_to_vlm") return &p.pass_to_vlm;
    if (key == "pass_to_dit") return &p.pass_to_dit;
    if (key == "force_ref_timestep_zero") return &p.force_ref_timestep_zero;
    if (key == "resize_before_vae") return &p.resize_before_vae;
    if (key == "resize_vae_to_target") return &p.resize_vae_to_target;
    if (key == "resize_single_ref_to_target") return &p.resize_single_ref_to_target;
    if (key == "vae_size_buckets") return &p.vae_size_buckets;
    if (key == "vae_center_crop") return &p.vae_center_crop;
    if (key == "vlm_use_vae_input") return &p.vlm_use_vae_input;
    return nullptr;
}

// Counterpart of `bool_field` for whole-number settings; a new setting of either kind only needs a
// line in its table to be accepted as an override.
int32_t* int_field(RefImageParams& p, const std::string& key) {
    if (key == "vae_input_max_pixels") return &p.vae_input_max_pixels;
    if (key == "vlm_max_size") return &p.vlm_max_size;
    if (key == "vlm_min_size") return &p.vlm_min_size;
    return nullptr;
}

// Applies one override entry; false when the value is not valid for the key.
// Unknown keys are warned about here and count as applied.
bool apply_override(RefImageParams& params, const std::string& key, const std::string& value,
                    const VersionRecord& version) {
    if (bool* field = bool_field(params, key)) {
        return parse_strict_bool(value, *field);
    }
    if (int32_t* field = int_field(params, key)) {
        // Parsed into a local first, so a malformed number leaves the preset's value in place.
        int parsed = 0;
        if (!parse_strict_int(value, parsed)) {
            return false;
        }
        *field = parsed;
        return true;
    }
    if (key == "ref_index_mode") {
        return parse_word(value,
                          {{"fixed", Rope::RefIndexMode::FIXED},
                           {"increase", Rope::RefIndexMode::INCREASE},
                           {"decrease", Rope::RefIndexMode::DECREASE}},
                          params.ref_index_mode);
    }
    if (key == "vlm_resize_mode") {
        return parse_word(value,
                          {{"longest_side", RefImageResizeMode::LONGEST_SIDE},
                           {"area", RefImageResizeMode::AREA},
                           {"none", RefImageResizeMode::NONE}},
                          params.vlm_resize_mode);
    }
    if (key == "ref_image_size") {
        if (!parse_word(value, {{"match", RefImageSizeMode::MATCH}, {"max", RefImageSizeMode::MAX}},
                        params.ref_image_size)) {
            return false;
        }
        // The value is stored either way; a model that does not read this key only causes the
        // warning.
        if (!reads_ref_image_arg(version.record(), "ref_image_size")) {
            LOG_WARN("ref_image_size is only supported by ZoduRuv-U3 for now");
        }
        return true;
    }
    LOG_WARN("ignoring unknown reference image arg '%s'", key.c_str());
    // Counting as applied keeps the caller from logging the key a second time as an invalid value.
    return true;
}

} // namespace

// Falls back to the word "default" when the version has no record or its record names no preset.
// `resolve_ref_image_params` takes that word to mean the built-in values of `RefImageParams`.
std::string VeltrixGGML::get_default_ref_image_preset(const VersionRecord& for_version) const {
    const ModelDefinition* definition = for_version.record();
    return definition != nullptr && definition->default_ref_image_preset != nullptr
               ? definition->default_ref_image_preset
               : "default";
}

// Builds the parameters in layers, each able to overrule the one before: built-in values, preset,
// the version's hook, single overrides, and `vlm_size` last. Bad values in the request are logged
// and skipped. It throws only for a preset missing from the table, so callers must be ready for
// std::out_of_range.
RefImageParams VeltrixGGML::resolve_ref_image_params(const char* ref_image_args) const {
    RefImageParams params;
    std::string preset = get_default_ref_image_preset(runners_.version);
    const KeyValueArgs args =
        parse_key_value_args(ref_image_args != nullptr ? ref_image_args : "", "reference image args");
    // Keys whose value was already rejected with a warning; the check for arguments without effect
    // at the end leaves them out.
    std::set<std::string> ignored;

    // The preset is settled before any other key, wherever it stands in the text, because applying
    // it replaces the whole parameter set and would wipe out earlier overrides. Only the first
    // "preset" entry counts, even if it is invalid.
    for (const auto& [key, value] : args) {
        if (key != "preset") {
            continue;
        }
        if (REF_IMAGE_PRESETS.count(value) != 0) {
            // An unknown name keeps the version's own preset. The word "default" does the same
            // when the table has no entry of that name, but without a warning.
            preset = value;
        } else if (value != "default") {
            LOG_WARN("ignoring invalid reference image preset '%s'. Valid options: [%s]", value.c_str(),
                     preset_names().c_str());
            ignored.insert("preset");
        }
        break;
    }
    if (preset != "default") {
        LOG_INFO("Using '%s' preset for reference images", preset.c_str());
        const auto it = REF_IMAGE_PRESETS.find(preset);
        if (it == REF_IMAGE_PRESETS.end()) {
            // Names from the request were checked against the table above, so only a version's
            // default preset that the table lacks can lead here.
            throw std::out_of_range("unknown reference image preset '" + preset + "'");
        }
        params = it->second;
    }
    const ModelTraits& traits = runners_.version.traits();
    // The hook runs after the preset and before the overrides: it can adapt the preset to the
    // model, while the request still has the last word.
    if (const AdjustRefImageParamsFn adjust = ref_image_hooks(runners_.version.record()).adjust_params) {
        adjust(&params);
    }

    for (const auto& [key, value] : args) {
        // Both keys are handled in loops of their own, and `apply_override` would report them as
        // unknown.
        if (key == "preset" || key == "vlm_size") {
            continue;
        }
        if (!apply_override(params, key, value, runners_.version)) {
            LOG_WARN("ignoring invalid reference image arg '%s=%s'", key.c_str(), value.c_str());
            ignored.insert(key);
        }
    }
    // Runs after the other overrides so that `vlm_size` wins regardless of position: `vlm_size`
    // 512 followed by `vlm_min_size` 256 still ends with 512 for both limits. Only the first such
    // entry is looked at.
    for (const auto& [key, value] : args) {
        if (key != "vlm_size") {
            continue;
        }
        int size = 0;
        if (parse_strict_int(value, size)) {
            params.vlm_min_size = size;
            params.vlm_max_size = size;
            LOG_INFO("vlm_size override: setting both min and max size to %ld", static_cast<long>(size));
        } else {
            LOG_WARN("ignoring invalid reference image arg '%s=%s'", key.c_str(), value.c_str());
            ignored.insert(key);
        }
        break;
    }

    // Tests the final value, so a preset or the hook that turns the switch on is reported as well
    // as the request.
    if (params.force_ref_timestep_zero && !reads_ref_image_arg(runners_.version.record(), "force_ref_timestep_zero")) {
        LOG_WARN("force_ref_timestep_zero is only supported by Krea2 architecture for now");
    }
    // These versions size reference images themselves, so beyond the three keys named here an
    // argument changes nothing and the user is told so.
    if (traits.own_reference_sizing) {
        const char* name = runners_.version.name();
        for (const auto& [key, value] : args) {
            if (key != "ref_image_size" && key != "resize_before_vae" && key != "force_ref_timestep_zero" &&
                ignored.count(key) == 0) {
                LOG_WARN("reference image arg '%s' has no effect for %s", key.c_str(), name);
            }
        }
        // This also looks at the final value and not at the request's text, so a preset that turns
        // the resize off gets the same warning.
        if (!params.resize_before_vae) {
            LOG_WARN("%s requires 32-pixel-aligned reference images and cannot skip resizing before VAE "
                     "encoding; ignoring resize_before_vae=false",
                     name);
        }
    }
    return params;
}
