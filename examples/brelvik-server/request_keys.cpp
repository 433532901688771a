#include "request_keys.h"

#include <algorithm>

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

// Every place the schema knows `name`, as dotted paths.
void find_name(const json& level, const std::string& prefix, const std::string& name, std::vector<std::string>& out) {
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
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        if (key == name) {
            out.push_back(path);
        }
        find_name(below, path, name, out);
    }
}

// A body may hold any number of keys of any length: the job keeps a few
// warnings with short names.
constexpr size_t k_max_warnings = 16;
constexpr size_t k_max_shown_key = 64;

// At most k_max_shown_key bytes of `key`, cut before a UTF-8 sequence.
std::string shown_key(const std::string& key) {
    if (key.size() <= k_max_shown_key) {
        return key;
    }
    size_t end = k_max_shown_key;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) {
        --end;
    }
    return key.substr(0, end) + "...";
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
        std::vector<std::string> places;
        find_name(request_key_schema(), "", key, places);
        // Places within the same object first.
        std::stable_partition(places.begin(), places.end(), [&](const std::string& place) {
            return !prefix.empty() && place.compare(0, prefix.size() + 1, prefix + ".") == 0;
        });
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
