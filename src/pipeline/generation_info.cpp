/*
 * Turns the settings of a generation into a JSON document that names its schema and kind and
 * leaves out keys for features that are off or unset. For a generation, the values the request
 * resolved are first laid over the caller's configuration; the shared part is then written,
 * followed by what only an image or only a video has. Sampling, hires, cache, tiling and guidance
 * become nested objects, each built as a sorted map and wrapped as JSON at the end. Floats pass
 * through one shortest-decimal conversion. A finished document can be edited afterwards, to drop
 * LoRAs that were not applied and add warnings about them. The code keeps no state between calls.
 */
#include "pipeline/generation_info.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/records/config_records.h"
#include "pipeline/request.h"
#include "runtime/guidance.h"
#include "veltrix.h"

namespace vx {

namespace {

using json   = nlohmann::json;
using object = json::object_t;

// Written at the top level of the generation, detailer and upscale documents; the nested parameter
// objects built by the info helpers do not carry it.
constexpr const char* kSchema = "veltrix.generation/v1";

// Null and the empty string count alike as unset, so an optional text key is left out in both
// cases.
bool is_set(const char* text) { return text != nullptr && text[0] != '\0'; }

// For keys that must be present even without a text: a JSON string cannot be built from a null
// pointer, so null becomes "".
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Members are added once each; the map keeps them in key order.
void put(object& o, const char* key, json value) { o.emplace(key, std::move(value)); }

// Single-precision values as their shortest decimal (0.9f as 0.9, not as its
// exact widening 0.89999997615814209).
json number(float value) { return json(shortest_f32_as_double(value)); }

json integer(int64_t value) { return json(value); }

// The count must not be negative, since it is cast to size_t for the reservation; the callers in
// this file check for a non-null pointer and a count of at least 1 first.
json float_array(const float* values, int64_t count) {
    json::array_t out;
    out.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        out.emplace_back(shortest_f32_as_double(values[i]));
    }
    return json(std::move(out));
}

// The spatial tile settings appear only when tiling is enabled, so with temporal tiling alone the
// object holds temporal_tiling and, if set, the extra arguments. add_common asks for this object
// only when one of the two switches is on; extra arguments alone do not bring it into the
// document.
json tiling_info(const TilingConfig& tiling) {
    object o;
    if (tiling.enabled) {
        put(o, "enabled", true);
        put(o, "rel_size_h", number(tiling.rel_size_h));
        put(o, "rel_size_w", number(tiling.rel_size_w));
        put(o, "target_overlap", number(tiling.target_overlap));
        put(o, "tile_size_h", integer(tiling.tile_size_h));
        put(o, "tile_size_w", integer(tiling.tile_size_w));
    }
    if (is_set(tiling.extra_tiling_args)) {
        put(o, "extra_tiling_args", tiling.extra_tiling_args);
    }
    if (tiling.temporal_tiling) {
        put(o, "temporal_tiling", true);
    }
    return json(std::move(o));
}

// Keeps the caller's order and any duplicates. note_unapplied_loras later finds entries by path
// and is_high_noise together, so those two keys must keep their names and types.
json loras_info(const vx_lora_t* loras, uint32_t count) {
    json::array_t out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        object lora;
        put(lora, "is_high_noise", loras[i].is_high_noise);
        put(lora, "multiplier", shortest_f32_as_double(loras[i].multiplier));
        put(lora, "path", text_or_empty(loras[i].path));
        out.emplace_back(std::move(lora));
    }
    return json(std::move(out));
}

json guidance_info(const GuidanceConfig& guidance, const char* sample_args) {
    object o;
    put(o, "distilled_guidance", number(guidance.distilled_guidance));
    // An image guidance of exactly 1 or a non-finite one is left out, so a reader must take a
    // missing img_cfg as either of these.
    if (std::isfinite(guidance.img_cfg) && guidance.img_cfg != 1.0f) {
        put(o, "img_cfg", number(guidance.img_cfg));
    }
    // The slg object needs a layer list and either a non-zero scale or a switch in the sample
    // arguments. With scale 2.5 the arguments are not parsed at all; with scale 0 the parse
    // decides whether the layers are recorded.
    const SLGConfig& slg = guidance.slg;
    // The argument parse comes last: it warns about an invalid switch.
    if (slg.layers != nullptr && slg.layer_count != 0 &&
        (slg.scale != 0.0f || vx::guidance::parse_skip_layer_guidance_uncond_arg(sample_args))) {
        json::array_t layers;
        layers.reserve(static_cast<size_t>(slg.layer_count));
        for (uint64_t i = 0; i < slg.layer_count; ++i) {
            layers.emplace_back(static_cast<int64_t>(slg.layers[i]));
        }
        object s;
        put(s, "layer_end", number(slg.layer_end));
        put(s, "layer_start", number(slg.layer_start));
        put(s, "layers", json(std::move(layers)));
        put(s, "scale", number(slg.scale));
        put(o, "slg", json(std::move(s)));
    }
    put(o, "txt_cfg", number(guidance.txt_cfg));
    return json(std::move(o));
}

// What the image document and the video document share, in one object.
void add_common(object& o, const char* prompt, const char* negative_prompt, int32_t width, int32_t height,
                int32_t clip_skip, int64_t seed, const SampleConfig& sample, const HiresConfig& hires,
                const CacheConfig& cache, bool circular_x, bool circular_y, const char* ref_image_args,
                const ImagePreprocessConfig& preprocess, const TilingConfig& tiling, const vx_lora_t* loras,
                uint32_t lora_count) {
    // put never overwrites, so a key written here keeps its value if a caller puts the same key
    // again.
    put(o, "schema", kSchema);
    put(o, "prompt", text_or_empty(prompt));
    put(o, "negative_prompt", text_or_empty(negative_prompt));
    put(o, "width", integer(width));
    put(o, "height", integer(height));
    put(o, "clip_skip", integer(clip_skip));
    // The seed is stored as text because many JSON readers hold numbers as doubles, which are
    // exact only up to 2^53: 9007199254740993 would come back as 9007199254740992.
    put(o, "seed", std::to_string(seed));
    put(o, "sample_params", sampling_info(sample, false));
    if (hires.enabled) {
        put(o, "hires", hires_info(hires));
    }
    if (cache.mode != VX_CACHE_DISABLED) {
        put(o, "cache", cache_info(cache));
    }
    if (circular_x) {
        put(o, "circular_x", true);
    }
    if (circular_y) {
        put(o, "circular_y", true);
    }
    if (is_set(ref_image_args)) {
        put(o, "ref_image_args", ref_image_args);
    }
    if (is_set(preprocess.rules)) {
        object rules;
        put(rules, "rules", preprocess.rules);
        put(o, "image_preprocess", json(std::move(rules)));
    }
    if (tiling.enabled || tiling.temporal_tiling) {
        put(o, "vae_tiling_params", tiling_info(tiling));
    }
    if (lora_count > 0 && loras != nullptr) {
        put(o, "loras", loras_info(loras, lora_count));
    }
}

// Works from the configuration alone, so the caller decides whether it holds resolved values or
// the ones passed in. Settings tied to an input, such as control, IP-Adapter or PhotoMaker
// strengths, are written only when that input is present, since they have no effect to record
// otherwise.
object image_object(const ImageConfig& config) {
    object o;
    add_common(o, config.prompt, config.negative_prompt, config.width, config.height, config.clip_skip, config.seed,
               config.sample, config.hires, config.cache, config.circular_x, config.circular_y,
               config.ref_image_args, config.image_preprocess, config.vae_tiling, config.loras, config.lora_count);
    put(o, "kind", "image");
    if (config.control_image.data != nullptr) {
        put(o, "control_strength", number(config.control_strength));
        if (config.control_type != VX_CONTROL_NONE) {
            put(o, "control_type", vx_control_type_name(config.control_type));
        }
    }
    if (config.ip_adapter_image.data != nullptr) {
        put(o, "ip_adapter_strength", number(config.ip_adapter_strength));
    }
    if (config.photomaker.id_images != nullptr && config.photomaker.id_image_count >= 1) {
        object pm;
        if (is_set(config.photomaker.id_embed_path)) {
            put(pm, "id_embed_path", config.photomaker.id_embed_path);
        }
        put(pm, "style_strength", number(config.photomaker.style_strength));
        put(o, "pm_params", json(std::move(pm)));
    }
    if (is_set(config.pulid.id_embedding_path)) {
        object pulid;
        put(pulid, "id_embedding_path", config.pulid.id_embedding_path);
        put(pulid, "id_weight", number(config.pulid.id_weight));
        put(o, "pulid_params", json(std::move(pulid)));
    }
    // Without an init image no strength is written; the detailer document needs it regardless and
    // sets it itself.
    if (config.init_image.data != nullptr) {
        put(o, "strength", number(config.strength));
    }
    return o;
}

json models_info(const std::map<std::string, std::string>& models) {
    object o;
    for (const auto& entry : models) {
        // The source map is already in key order, so hinting at the end makes each insertion
        // constant time.
        o.emplace_hint(o.end(), entry.first, entry.second);
    }
    return json(std::move(o));
}

// The record with what the request resolved.
template <typename Config>
Config resolved_copy(const pipeline::GenerationRequest& request, const Config& config) {
    // Both configuration types must have the members assigned below. What is not assigned, such as
    // the prompts, the LoRA list and the cache settings, stays as the caller gave it.
    Config copy     = config;
    copy.clip_skip  = request.clip_skip;
    copy.width      = request.width;
    copy.height     = request.height;
    copy.sample     = request.sample;
    copy.seed       = request.seed;
    copy.vae_tiling = request.vae_tiling;
    copy.hires      = request.hires;
    return copy;
}

} // namespace

// Edits a finished document in place: entries matching an unapplied pair leave the loras list, and
// each pair adds a warning. Nothing changes when the list is empty or info is not an object.
// Calling it twice with the same list repeats the warnings.
void note_unapplied_loras(json& info, const std::vector<std::pair<std::string, bool>>& unapplied) {
    if (unapplied.empty() || !info.is_object()) {
        return;
    }
    const auto listed = info.find("loras");
    if (listed != info.end() && listed->is_array()) {
        json kept = json::array();
        for (json& lora : *listed) {
            // Path and high-noise flag must both match, as one file may be listed for both models.
            // If only the high-noise use of a file failed, its other entry stays. Duplicates of a
            // failed pair all go.
            const bool left_out = std::any_of(unapplied.begin(), unapplied.end(), [&](const auto& u) {
                return lora.value("path", std::string()) == u.first && lora.value("is_high_noise", false) == u.second;
            });
            if (!left_out) {
                // Moving leaves a null behind in the old array, so that array must be replaced or
                // erased below and not read again.
                kept.push_back(std::move(lora));
            }
        }
        // An empty list is removed altogether, which gives the same document as a generation
        // without LoRAs.
        if (kept.empty()) {
            info.erase("loras");
        } else {
            info["loras"] = std::move(kept);
        }
    }
    // Indexing creates a null member when the key is missing, and the check below turns it into an
    // array. An existing array is kept and appended to; a value of another type is discarded.
    json& warnings = info["warnings"];
    if (!warnings.is_array()) {
        warnings = json::array();
    }
    // Every pair is reported, even one that the loras list did not contain.
    for (const auto& [path, high_noise] : unapplied) {
        warnings.push_back(std::string(high_noise ? "high-noise " : "") + "LoRA '" + path +
                           "' could not be loaded and was not applied");
    }
}

// The image document as the request resolved it, for example with the final seed and size in place
// of those in config.
json generation_info(const pipeline::GenerationRequest& request, const ImageConfig& config) {
    ImageConfig copy       = resolved_copy(request, config);
    copy.qwen_image_layers = request.output_layers;
    object o               = image_object(copy);
    if (!request.models.empty()) {
        put(o, "models", models_info(request.models));
    }
    if (request.layered_output) {
        put(o, "qwen_image_layers", integer(request.output_layers));
    }
    return json(std::move(o));
}

// Frame count, frame rate and the high-noise sampling come from the request, because resolved_copy
// does not carry them over.
json generation_info(const pipeline::GenerationRequest& request, const VideoConfig& config) {
    const VideoConfig copy = resolved_copy(request, config);
    object o;
    add_common(o, copy.prompt, copy.negative_prompt, copy.width, copy.height, copy.clip_skip, copy.seed, copy.sample,
               copy.hires, copy.cache, copy.circular_x, copy.circular_y, copy.ref_image_args, copy.image_preprocess,
               copy.vae_tiling, copy.loras, copy.lora_count);
    put(o, "kind", "video");
    if (!request.models.empty()) {
        put(o, "models", models_info(request.models));
    }
    put(o, "video_frames", integer(request.video_frames));
    put(o, "fps", integer(request.fps));
    // Either a first or a last frame is enough for strength to be recorded.
    if (copy.init_image.data != nullptr || copy.end_image.data != nullptr) {
        put(o, "strength", number(copy.strength));
    }
    if (request.takes_control_video) {
        put(o, "vace_strength", number(copy.vace_strength));
    }
    if (request.has_high_noise_model) {
        put(o, "moe_boundary", number(copy.moe_boundary));
        put(o, "high_noise_sample_params", sampling_info(request.high_noise_sample, true));
    }
    // Only the frame rate of each reference video is kept, one entry per video in the caller's
    // order.
    if (copy.ref_video_count >= 1 && copy.ref_videos != nullptr) {
        json::array_t videos;
        videos.reserve(static_cast<size_t>(copy.ref_video_count));
        for (int32_t i = 0; i < copy.ref_video_count; ++i) {
            object video;
            put(video, "fps", integer(copy.ref_videos[i].fps));
            videos.emplace_back(std::move(video));
        }
        put(o, "ref_videos", json(std::move(videos)));
    }
    return json(std::move(o));
}

// Has no request to consult, so the values are those of config as passed, without the model files
// or the layer count.
json image_info(const ImageConfig& config) { return json(image_object(config)); }

// For the high-noise pass four keys are left out whatever the sample holds: custom_sigmas,
// flow_shift, scheduler and shifted_timestep. Non-finite eta and flow_shift are also omitted, as
// JSON has no number for them.
json sampling_info(const SampleConfig& sample, bool high_noise) {
    object o;
    if (!high_noise && sample.sigmas != nullptr && sample.sigma_count >= 1) {
        put(o, "custom_sigmas", float_array(sample.sigmas, sample.sigma_count));
    }
    if (std::isfinite(sample.eta)) {
        put(o, "eta", number(sample.eta));
    }
    if (is_set(sample.args)) {
        put(o, "extra_sample_args", sample.args);
    }
    if (!high_noise && std::isfinite(sample.flow_shift)) {
        put(o, "flow_shift", number(sample.flow_shift));
    }
    // The sample arguments are passed along because they can switch on the skip-layer entry.
    put(o, "guidance", guidance_info(sample.guidance, sample.args));
    // The COUNT value names no method, so it is treated as unset and the key is omitted; the
    // scheduler below follows the same rule.
    if (sample.method != VX_SAMPLE_METHOD_COUNT) {
        put(o, "sample_method", vx_sample_method_name(sample.method));
    }
    put(o, "sample_steps", integer(sample.steps));
    if (!high_noise && sample.scheduler != VX_SCHEDULER_COUNT) {
        put(o, "scheduler", vx_scheduler_name(sample.scheduler));
    }
    if (!high_noise && sample.shifted_timestep > 0) {
        put(o, "shifted_timestep", integer(sample.shifted_timestep));
    }
    return json(std::move(o));
}

json hires_info(const HiresConfig& hires) {
    object o;
    put(o, "enabled", hires.enabled);
    // A disabled pass gives just {"enabled": false}. add_common leaves the whole key out instead,
    // so this form reaches only other callers.
    if (!hires.enabled) {
        return json(std::move(o));
    }
    if (hires.sigmas != nullptr && hires.sigma_count >= 1) {
        put(o, "custom_sigmas", float_array(hires.sigmas, hires.sigma_count));
    }
    put(o, "denoising_strength", number(hires.denoising_strength));
    if (hires.upscaler == VX_HIRES_UPSCALER_MODEL) {
        put(o, "model_path", text_or_empty(hires.model_path));
        put(o, "upscale_tile_size", integer(hires.upscale_tile_size));
    }
    put(o, "scale", number(hires.scale));
    put(o, "steps", integer(hires.steps));
    put(o, "target_height", integer(hires.target_height));
    put(o, "target_width", integer(hires.target_width));
    put(o, "upscaler", vx_hires_upscaler_name(hires.upscaler));
    return json(std::move(o));
}

json cache_info(const CacheConfig& cache) {
    object o;
    // The mode is checked as an integer before its name is looked up, so a value outside the
    // enumeration is recorded as its number.
    const int mode = static_cast<int>(cache.mode);
    if (mode >= 0 && mode < VX_CACHE_MODE_COUNT) {
        put(o, "mode", vx_cache_mode_name(cache.mode));
    } else {
        put(o, "mode", integer(mode));
    }
    // Writes only the parameters of the selected mode's family; a mode without a case yields the
    // mode key alone.
    switch (cache.mode) {
    case VX_CACHE_EASYCACHE:
    case VX_CACHE_UCACHE:
        put(o, "start_percent", number(cache.start_percent));
        put(o, "end_percent", number(cache.end_percent));
        if (std::isfinite(cache.reuse_threshold)) {
            put(o, "reuse_threshold", number(cache.reuse_threshold));
        }
        if (cache.mode == VX_CACHE_UCACHE) {
            put(o, "error_decay_rate", number(cache.error_decay_rate));
            put(o, "reset_error_on_compute", cache.reset_error_on_compute);
            put(o, "use_relative_threshold", cache.use_relative_threshold);
        }
        break;
    case VX_CACHE_DBCACHE:
    case VX_CACHE_TAYLORSEER:
    case VX_CACHE_CACHE_DIT:
        put(o, "Bn_compute_blocks", integer(cache.bn_compute_blocks));
        put(o, "Fn_compute_blocks", integer(cache.fn_compute_blocks));
        put(o, "max_cached_steps", integer(cache.max_cached_steps));
        put(o, "max_continuous_cached_steps", integer(cache.max_continuous_cached_steps));
        put(o, "max_warmup_steps", integer(cache.max_warmup_steps));
        put(o, "residual_diff_threshold", number(cache.residual_diff_threshold));
        // The policy flag is recorded only along with a mask.
        if (is_set(cache.scm_mask)) {
            put(o, "scm_mask", cache.scm_mask);
            put(o, "scm_policy_dynamic", cache.scm_policy_dynamic);
        }
        // Two of the three modes sharing this case also record the Taylor settings; DBCACHE does
        // not.
        if (cache.mode != VX_CACHE_DBCACHE) {
            put(o, "taylorseer_n_derivatives", integer(cache.taylorseer_n_derivatives));
            put(o, "taylorseer_skip_interval", integer(cache.taylorseer_skip_interval));
        }
        break;
    case VX_CACHE_SPECTRUM:
        put(o, "spectrum_flex_window", number(cache.spectrum_flex_window));
        put(o, "spectrum_lam", number(cache.spectrum_lam));
        put(o, "spectrum_m", integer(cache.spectrum_m));
        put(o, "spectrum_stop_percent", number(cache.spectrum_stop_percent));
        put(o, "spectrum_w", number(cache.spectrum_w));
        put(o, "spectrum_warmup_steps", integer(cache.spectrum_warmup_steps));
        put(o, "spectrum_window_size", integer(cache.spectrum_window_size));
        break;
    default:
        break;
    }
    return json(std::move(o));
}

// Nests the detailer's own prompts and arguments beside the full image parameters of the
// inpainting. The nested object keeps the kind and schema that image_object gave it, and the outer
// document gets its own.
json adetailer_generation_info(const ADetailConfig& detail, const ImageConfig& config) {
    object ad;
    if (is_set(detail.extra_args)) {
        put(ad, "extra_ad_args", detail.extra_args);
    }
    if (is_set(detail.negative_prompt)) {
        put(ad, "negative_prompt", detail.negative_prompt);
    }
    if (is_set(detail.prompt)) {
        put(ad, "prompt", detail.prompt);
    }
    object inpaint = image_object(config);
    // Ensures strength is present with or without an init image.
    inpaint.insert_or_assign("strength", number(config.strength));
    // Erasing a key that image_object did not write does nothing, so the list needs no checks.
    for (const char* key : {"control_strength", "control_type", "pm_params", "pulid_params", "hires", "image_preprocess"}) {
        inpaint.erase(key);
    }
    // A layer count of 3 is left implicit; any other value is written.
    if (config.qwen_image_layers != 3) {
        put(inpaint, "qwen_image_layers", integer(config.qwen_image_layers));
    }
    object o;
    put(o, "adetailer", json(std::move(ad)));
    put(o, "inpaint_params", json(std::move(inpaint)));
    put(o, "kind", "image");
    put(o, "schema", kSchema);
    return json(std::move(o));
}

json upscale_generation_info(uint32_t factor) {
    object upscale;
    put(upscale, "upscale_factor", json(factor));
    object o;
    put(o, "kind", "image");
    put(o, "schema", kSchema);
    put(o, "upscale", json(std::move(upscale)));
    return json(std::move(o));
}

// Tries one to nine significant digits and stops at the first text that reads back as x. For
// 1.0f/3 seven digits (0.3333333) give a neighbouring float, while eight (0.33333334) give x, so
// the result is the double 0.33333334.
double shortest_f32_as_double(float x) {
    // Infinity and NaN have no decimal digits to search for and pass through unchanged; callers
    // that must not write them test isfinite first.
    if (!std::isfinite(x)) {
        return static_cast<double>(x);
    }
    // Both readings must give x back: a reader that parses the text as a
    // float, and one that parses a double first and narrows it (the nearest
    // double can round to the neighbouring float). Nine digits always do.
    char text[64];
    double value = 0.0;
    for (int precision = 1; precision <= 9; ++precision) {
        // Printing and parsing follow the same C locale, so the round trip also holds where the
        // decimal separator is a comma.
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(x));
        value = std::strtod(text, nullptr);
        if (precision == 9 || (std::strtof(text, nullptr) == x && static_cast<float>(value) == x)) {
            break;
        }
    }
    return value;
}

} // namespace vx
