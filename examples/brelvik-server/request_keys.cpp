#include "request_keys.h"

#include <algorithm>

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
