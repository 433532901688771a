#include "request_keys.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/text/edit_distance.h"

#include "common.h"

using json = nlohmann::json;

namespace request_keys {
namespace {

// The keys of the sampling block; the high-noise block has all but
// "custom_sigmas".
json sample_params_keys(bool main_pass) {
    json keys = {
        {"sample_steps", nullptr}, {"eta", nullptr},       {"shifted_timestep", nullptr},
        {"flow_shift", nullptr},   {"extra_sample_args", nullptr},
        {"sample_method", nullptr}, {"scheduler", nullptr},
        {"guidance",
         {{"txt_cfg", nullptr},
          {"img_cfg", nullptr},
          {"distilled_guidance", nullptr},
          {"slg", {{"layers", nullptr}, {"layer_start", nullptr}, {"layer_end", nullptr}, {"scale", nullptr}}}}},
    };
    if (main_pass) {
        keys["custom_sigmas"] = nullptr;
    }
    return keys;
}

json schema() {
    json keys = json::object();
    // Read by the server itself.
    for (const char* key : {"model-name", "output_format", "output_compression", "preview", "preview_interval"}) {
        keys[key] = nullptr;
    }
    // Read by the generation reader: plain values, images, lists of images,
    // sound and video.
    for (const char* key :
         {"image_preprocess", "prompt_images", "prompt", "negative_prompt", "ad_model", "ad_prompt",
          "ad_negative_prompt", "extra_ad_args", "cache_mode", "cache_option", "scm_mask", "ref_image_args",
          "clip_skip", "width", "height", "batch_count", "qwen_image_layers", "video_frames", "fps",
          "upscale_repeats", "seed", "strength", "control_strength", "control_type", "ip_adapter_strength",
          "moe_boundary", "vace_strength", "increase_ref_index", "embed_image_metadata", "init_image", "end_image",
          "mask_image", "control_image", "ip_adapter_image", "ref_images", "control_frames", "ref_audios",
          "ref_video_audios", "ref_videos"}) {
        keys[key] = nullptr;
    }
    keys["hires"] = {{"enabled", nullptr},       {"upscaler", nullptr},      {"scale", nullptr},
                     {"target_width", nullptr},  {"target_height", nullptr}, {"steps", nullptr},
                     {"denoising_strength", nullptr}, {"custom_sigmas", nullptr}, {"upscale_tile_size", nullptr}};
    keys["sample_params"]            = sample_params_keys(true);
    keys["high_noise_sample_params"] = sample_params_keys(false);
    keys["vae_tiling_params"]        = {{"enabled", nullptr},        {"temporal_tiling", nullptr},
                                        {"tile_size_w", nullptr},    {"tile_size_h", nullptr},
                                        {"target_overlap", nullptr}, {"rel_size_w", nullptr},
                                        {"rel_size_h", nullptr},     {"extra_tiling_args", nullptr}};
    keys["lora"] = json::array({{{"path", nullptr}, {"multiplier", nullptr}, {"is_high_noise", nullptr}}});
    // A job's generation info posted back as a request: its LoRA list under
    // the name it has there, and the keys that only describe the result.
    keys["loras"] = keys["lora"];
    for (const char* key : {"schema", "kind", "models", "warnings"}) {
        keys[key] = nullptr;
    }
    keys["hires"]["model_path"] = nullptr;
    return keys;
}

// Every key of the schema at every level, as a dotted path (the entries of
// a list without an index: "lora.path"), in schema order.
struct Place {
    std::string path;
    std::string name;           // its last part
    std::vector<size_t> starts; // where each part of the path starts

    // The last `parts` parts of the path; empty when it has fewer.
    std::string_view tail(size_t parts) const {
        return parts <= starts.size() ? std::string_view(path).substr(starts[starts.size() - parts])
                                      : std::string_view();
    }
};

void collect_places(const json& level, const Place& parent, std::vector<Place>& out) {
    const json* objects = &level;
    if (level.is_array()) {
        if (level.empty()) {
            return;
        }
        objects = &level[0];
    }
    if (!objects->is_object()) {
        return;
    }
    for (const auto& [key, below] : objects->items()) {
        Place place{parent.path.empty() ? key : parent.path + "." + key, key, parent.starts};
        place.starts.push_back(place.path.size() - key.size());
        out.push_back(place);
        collect_places(below, place, out);
    }
}

const std::vector<Place>& all_places() {
    static const std::vector<Place> places = [] {
        std::vector<Place> out;
        collect_places(request_key_schema(), Place{}, out);
        return out;
    }();
    return places;
}

// The names other image front ends give these settings (no edit distance
// leads from them to ours), each with the names it may stand for here: a
// place in the key's own object wins, then the main pass.
struct KeyAlias {
    const char* alias;
    std::vector<const char*> names;
};
const std::vector<KeyAlias>& key_aliases() {
    static const std::vector<KeyAlias> aliases = {
        {"steps", {"sample_steps", "steps"}},
        {"cfg", {"txt_cfg"}},
        {"cfg_scale", {"txt_cfg"}},
        {"guidance_scale", {"txt_cfg"}},
        {"sampler", {"sample_method"}},
        {"sampler_name", {"sample_method"}},
        {"denoise", {"strength", "denoising_strength"}},
        {"denoising_strength", {"strength", "denoising_strength"}},
        {"negative", {"negative_prompt"}},
    };
    return aliases;
}

// How fitting a place is for a key met in the object at `object_path`
// (dotted, without list indices): 0 in that object, 1 in the main pass or
// at the top, 2 in the hires or the high-noise pass.
int place_rank(const std::string& place, const std::string& object_path) {
    if (!object_path.empty() && place.compare(0, object_path.size() + 1, object_path + ".") == 0) {
        return 0;
    }
    for (const char* other_pass : {"hires.", "high_noise_sample_params."}) {
        if (place.compare(0, std::strlen(other_pass), other_pass) == 0) {
            return 2;
        }
    }
    return 1;
}

// The places to suggest for the unknown `key` of the object at
// `object_path`: those of its own name or of what another front end means
// by it; failing those, the nearest spellings of the name or of the whole
// dotted path (also as the tail of a longer path, for a flat "a.b" key).
// Only the best-ranked of equally good places are named.
std::vector<std::string> suggestions(const std::string& key, const std::string& object_path) {
    std::vector<std::string> names{key};
    for (const KeyAlias& alias : key_aliases()) {
        if (vx::edit_distance_within(key, alias.alias, 0) == 0) {
            names.insert(names.end(), alias.names.begin(), alias.names.end());
        }
    }
    const std::string full = object_path.empty() ? key : object_path + "." + key;
    struct Found {
        size_t distance;
        int rank;
        const std::string* path;
    };
    std::vector<Found> found;
    for (const Place& place : all_places()) {
        if (std::find(names.begin(), names.end(), place.name) != names.end()) {
            found.push_back({0, place_rank(place.path, object_path), &place.path});
        }
    }
    if (found.empty()) {
        // The whole dotted path against the tails of as many parts of each
        // place's path: a nested key meets the keys of objects of that
        // name, a top-level one every name.
        const size_t parts   = 1 + static_cast<size_t>(std::count(full.begin(), full.end(), '.'));
        const size_t allowed = vx::near_edit_limit(key.size());
        for (const Place& place : all_places()) {
            const std::string_view tail = place.tail(parts);
            if (tail.empty()) {
                continue;
            }
            const size_t distance = vx::edit_distance_within(full, tail, allowed);
            if (distance <= allowed && tail != full) {
                found.push_back({distance, place_rank(place.path, object_path), &place.path});
            }
        }
    }
    if (found.empty()) {
        return {};
    }
    const auto best = std::min_element(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.rank < b.rank;
    });
    std::vector<std::string> out;
    for (const Found& f : found) {
        if (f.distance == best->distance && f.rank == best->rank && *f.path != full) {
            out.push_back(*f.path);
        }
    }
    return out;
}

// The dotted path of an object in the body, without its list indices.
std::string without_indices(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '[') {
            const size_t close = path.find(']', i);
            if (close != std::string::npos) {
                i = close;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

// A body may hold any number of keys of any length: the job keeps a few
// warnings with short names.
constexpr size_t k_max_warnings = 16;
constexpr size_t k_max_shown_key = 64;

// At most k_max_shown_key bytes of `key`, cut before a UTF-8 sequence.
std::string shown_key(const std::string& key) {
    return text_excerpt(key, k_max_shown_key);
}

void check(const json& value, const json& known, const std::string& prefix, std::vector<std::string>& warnings,
           size_t& unknown) {
    if (known.is_array()) {
        if (!value.is_array() || known.empty()) {
            return;
        }
        for (size_t i = 0; i < value.size(); ++i) {
            check(value[i], known[0], prefix + "[" + std::to_string(i) + "]", warnings, unknown);
        }
        return;
    }
    // A value where the schema has none below (or of another shape) is the
    // reader's to judge.
    if (!known.is_object() || !value.is_object()) {
        return;
    }
    for (const auto& [key, below] : value.items()) {
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        const auto it          = known.find(key);
        if (it != known.end()) {
            check(below, *it, path, warnings, unknown);
            continue;
        }
        if (++unknown > k_max_warnings) {
            continue;
        }
        std::string warning = "unknown request key \"" + (prefix.empty() ? "" : prefix + ".") + shown_key(key) +
                              "\" was ignored";
        const std::vector<std::string> places = suggestions(key, without_indices(prefix));
        for (size_t i = 0; i < places.size(); ++i) {
            warning += (i == 0 ? "; did you mean \"" : "\" or \"") + places[i];
        }
        if (!places.empty()) {
            warning += "\"?";
        }
        warnings.push_back(std::move(warning));
    }
}

} // namespace
} // namespace request_keys

const json& request_key_schema() {
    static const json keys = request_keys::schema();
    return keys;
}

std::vector<std::string> request_key_warnings(const json& body) {
    std::vector<std::string> warnings;
    size_t unknown = 0;
    request_keys::check(body, request_key_schema(), "", warnings, unknown);
    if (unknown > warnings.size()) {
        warnings.push_back("and " + std::to_string(unknown - warnings.size()) + " more unknown request keys");
    }
    return warnings;
}

std::vector<std::string> request_shape_warnings(const json& body) {
    std::vector<std::string> warnings;
    // The blocks the reader takes only as objects; it passes over any other
    // value, which a client should hear of ("hires": true runs no hires pass).
    const auto check_block = [&](const json& level, const std::string& prefix, const char* key) {
        const json* value = nullptr;
        if (level.is_object()) {
            const auto it = level.find(key);
            value         = it == level.end() ? nullptr : &*it;
        }
        if (value == nullptr || value->is_null() || value->is_object()) {
            return value;
        }
        const std::string path = prefix + key;
        const std::string held = value->is_boolean() || value->is_number() ? value->dump()
                                 : value->is_string()                       ? "a string"
                                                                            : "an array";
        std::string warning    = "\"" + path + "\" holds " + held + " where an object is expected";
        if (path == "hires") {
            warning += " (a hires pass is asked for with \"hires\": {\"enabled\": true, ...})";
        }
        warnings.push_back(warning + "; it was ignored");
        return static_cast<const json*>(nullptr);
    };
    for (const char* block : {"hires", "vae_tiling_params"}) {
        check_block(body, "", block);
    }
    for (const char* block : {"sample_params", "high_noise_sample_params"}) {
        const json* sample = check_block(body, "", block);
        const json* guidance =
            sample != nullptr ? check_block(*sample, std::string(block) + ".", "guidance") : nullptr;
        if (guidance != nullptr) {
            check_block(*guidance, std::string(block) + ".guidance.", "slg");
        }
    }
    return warnings;
}
