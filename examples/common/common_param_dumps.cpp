// Multi-line dumps of the parameter records for the log. Texts are written
// raw, without escaping; nothing reads these dumps back.
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"

namespace {

std::string flag_text(bool value) {
    return value ? "true" : "false";
}

// The value in the stream's default form; flags as true or false.
template <typename T>
std::string value_text(const T& value) {
    // A fresh stream keeps six significant digits, so 0.1f reads 0.1 and 1234567.0f reads
    // 1.23457e+06: a float in the dump is a rounded view of the stored one.
    std::ostringstream out;
    out << value;
    return out.str();
}

// Lets opt_text() treat flags like other values: an optional holding true comes out as true, where
// the general template would write 1.
template <>
std::string value_text<bool>(const bool& value) {
    return flag_text(value);
}

// An empty optional becomes the word unset, which keeps it apart from a stored 0, false or empty
// text. For a set one the element type picks the value_text() to run, so T has to be streamable.
template <typename T>
std::string opt_text(const std::optional<T>& value) {
    return value ? value_text(*value) : "unset";
}

// Writes "  label: value,\n" (or without the comma for the last line).
class DumpLines {
public:
    // Keeps a reference to the caller's stream, so what the caller writes directly, the opening
    // and closing braces, falls in place around the lines in call order.
    explicit DumpLines(std::ostringstream& out) : out_(out) {}
    // Called with width and 512 this adds two spaces, "width: 512", a comma and a line break; with
    // last set, the comma is left out. A value that spans several lines goes in as it is and has
    // to bring its own indentation.
    void line(const char* label, const std::string& value, bool last = false) {
        out_ << "  " << label << ": " << value << (last ? "\n" : ",\n");
    }
    void quoted(const char* label, const std::string& value, bool last = false) {
        line(label, "\"" + value + "\"", last);
    }

private:
    // Not owned: the stream must outlive this object, which holds in both to_string() methods
    // because they declare the stream first.
    std::ostringstream& out_;
};

} // namespace

// The order of the calls is the order in the dump. Texts go through quoted(), optionals through
// opt_text() and plain flags through flag_text().
std::string VXContextParams::to_string() const {
    std::ostringstream out;
    DumpLines d(out);
    out << "VXContextParams {\n";
    d.line("n_threads", opt_text(n_threads));
    d.line("conditioning_cache_size", opt_text(conditioning_cache_size));
    d.line("ipa_cache_size", opt_text(ipa_cache_size));
    d.quoted("model_path", model_path);
    d.quoted("clip_l_path", clip_l_path);
    d.quoted("clip_g_path", clip_g_path);
    d.quoted("clip_vision_path", clip_vision_path);
    d.quoted("t5xxl_path", t5xxl_path);
    d.quoted("llm_path", llm_path);
    d.quoted("llm_vision_path", llm_vision_path);
    d.quoted("tokenizer", tokenizer);
    d.quoted("diffusion_model_path", diffusion_model_path);
    d.quoted("high_noise_diffusion_model_path", high_noise_diffusion_model_path);
    d.quoted("uncond_diffusion_model_path", uncond_diffusion_model_path);
    d.quoted("embeddings_connectors_path", embeddings_connectors_path);
    d.quoted("vae_path", vae_path);
    d.quoted("vae_format", opt_text(vae_format));
    d.quoted("audio_vae_path", audio_vae_path);
    d.quoted("audio_encoder_path", audio_encoder_path);
    d.quoted("taesd_path", taesd_path);
    d.quoted("esrgan_path", esrgan_path);
    d.quoted("control_net_path", control_net_path);
    d.quoted("embedding_dir", embedding_dir);

    // The nested block is built by hand as one value: entries are indented by four spaces, two
    // more than line() uses, and the closing brace by two, so that it stands under the label.
    std::string embeddings = "{\n";
    size_t index           = 0;
    for (const auto& [name, path] : embedding_map) {
        embeddings += "    \"" + name + "\": \"" + path + "\"";
        // The index is raised before it is compared: with two entries, 1 < 2 writes a comma after
        // the first, and 2 < 2 fails for the second, which gets a bare line break. An empty map
        // skips the loop and leaves just the braces.
        embeddings += ++index < embedding_map.size() ? ",\n" : "\n";
    }
    embeddings += "  }";
    d.line("embeddings", embeddings, true);

    d.line("wtype", vx_type_name(wtype));
    d.quoted("tensor_type_rules", tensor_type_rules);
    d.quoted("lora_model_dir", lora_model_dir);
    d.quoted("hires_upscalers_dir", hires_upscalers_dir);
    d.quoted("photo_maker_path", photo_maker_path);
    d.line("rng_type", opt_text(rng_type));
    d.line("sampler_rng_type", opt_text(sampler_rng_type));
    d.line("offload_params_to_cpu", flag_text(offload_params_to_cpu));
    d.quoted("max_vram", opt_text(max_vram));
    d.line("disable_prefetch", opt_text(disable_prefetch));
    d.line("disable_segmented_compute", opt_text(disable_segmented_compute));
    d.line("batched_cfg", opt_text(batched_cfg));
    d.line("eager_load", opt_text(eager_load));
    d.quoted("backend", opt_text(backend));
    d.quoted("params_backend", opt_text(params_backend));
    d.quoted("split_mode", opt_text(split_mode));
    d.quoted("model_args", opt_text(model_args));
    d.line("auto_fit", opt_text(auto_fit));
    d.line("enable_mmap", opt_text(enable_mmap));
    d.line("control_net_cpu", flag_text(control_net_cpu));
    d.line("clip_on_cpu", flag_text(clip_on_cpu));
    d.line("vae_on_cpu", flag_text(vae_on_cpu));
    d.line("flash_attn_mode", opt_text(flash_attn_mode));
    d.line("conv_direct_mode", opt_text(conv_direct_mode));
    d.line("sage_attn", opt_text(sage_attn));
    d.line("linear_scale", opt_text(linear_scale));
    d.line("attn_scale", opt_text(attn_scale));
    d.line("diffusion_conv_direct", opt_text(diffusion_conv_direct));
    d.line("vae_conv_direct", opt_text(vae_conv_direct));
    d.line("taesd_preview_only", opt_text(taesd_preview_only));
    d.line("prediction", opt_text(prediction));
    d.line("lora_apply_mode", opt_text(lora_apply_mode));
    // Carries the last flag, so no comma precedes the closing brace; a field added below this line
    // has to take the flag over.
    d.line("force_sdxl_vae_conv_scale", opt_text(force_sdxl_vae_conv_scale), true);
    out << "}";
    return out.str();
}

// Unlike vec_to_string(), this quotes each element: a and b give ["a", "b"], so a path holding a
// comma can still be told from two paths. An empty list gives [].
std::string vec_str_to_string(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + values[i] + "\"";
    }
    return out + "]";
}

template <typename T>
std::string vec_to_string(const std::vector<T>& values) {
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out << ", ";
        out << values[i];
    }
    out << "]";
    return out.str();
}

// The template's body lives in this source file, so other source files can link only against the
// element types instantiated here; a new one needs a line of its own.
template std::string vec_to_string<int32_t>(const std::vector<int32_t>&);
template std::string vec_to_string<float>(const std::vector<float>&);

namespace {

// Keeps a missing list apart from an empty one: no value gives unset, a set but empty list gives
// [].
template <typename T>
std::string opt_vec_text(const std::optional<std::vector<T>>& values) {
    return values ? vec_to_string(*values) : "unset";
}

// "{\n    "path": "multiplier",\n ... \n  }"
std::string lora_map_text(const std::map<std::string, float>& loras) {
    std::string out = "{\n";
    size_t index    = 0;
    for (const auto& [path, multiplier] : loras) {
        // value_text() writes 1.0f as 1 and 0.75f as 0.75, where std::to_string would give
        // 1.000000 and 0.750000.
        out += "    \"" + path + "\": \"" + value_text(multiplier) + "\"";
        out += ++index < loras.size() ? ",\n" : "\n";
    }
    return out + "  }";
}

// Method, scheduler and steps of one pass.
std::string sampling_summary(const VXSampleParams& p) {
    // With nothing but 20 steps set, the text is "unset, unset, steps=20"; the first two parts
    // carry no labels, so their order tells them apart.
    return opt_text(p.sample_method) + ", " + opt_text(p.scheduler) + ", steps=" + opt_text(p.sample_steps);
}

} // namespace

// Nested records are squeezed onto single lines: the two sampling passes through
// sampling_summary(), the cache, hires and tiling settings by joining their texts in place.
std::string VXGenerationParams::to_string() const {
    std::ostringstream out;
    DumpLines d(out);
    out << "VXGenerationParams {\n";
    d.quoted("loras", lora_map_text(loras));
    d.quoted("high_noise_loras", lora_map_text(high_noise_loras));
    d.quoted("prompt", prompt);
    d.quoted("negative_prompt", negative_prompt);
    d.quoted("ad_model_path", ad_model_path);
    d.quoted("ad_prompt", ad_prompt);
    d.quoted("ad_negative_prompt", ad_negative_prompt);
    d.quoted("extra_ad_args", extra_ad_args);
    d.line("clip_skip", opt_text(clip_skip));
    d.line("width", opt_text(width));
    d.line("height", opt_text(height));
    d.line("batch_count", opt_text(batch_count));
    d.line("qwen_image_layers", opt_text(qwen_image_layers));
    d.quoted("init_image_path", init_image_path);
    d.quoted("end_image_path", end_image_path);
    d.quoted("mask_image_path", mask_image_path);
    d.quoted("control_image_path", control_image_path);
    d.line("ref_image_paths", vec_str_to_string(ref_image_paths));
    d.line("ref_video_paths", vec_str_to_string(ref_video_paths));
    d.line("ref_video_audio_paths", vec_str_to_string(ref_video_audio_paths));
    d.line("ref_audio_paths", vec_str_to_string(ref_audio_paths));
    d.quoted("control_video_path", control_video_path);
    d.line("image_preprocess", image_preprocess);
    d.line("ref_image_args", ref_image_args);
    d.line("increase_ref_index", flag_text(increase_ref_index));
    d.quoted("pm_id_images_dir", pm_id_images_dir);
    d.quoted("pm_id_embed_path", pm_id_embed_path);
    d.line("pm_style_strength", opt_text(pm_style_strength));
    d.line("skip_layers", opt_vec_text(skip_layers));
    d.line("sample_params", sampling_summary(sample_params));
    d.line("high_noise_skip_layers", opt_vec_text(high_noise_skip_layers));
    d.line("high_noise_sample_params", sampling_summary(high_noise_sample_params));
    d.line("custom_sigmas", opt_vec_text(custom_sigmas));
    d.quoted("cache_mode", cache_mode);
    d.quoted("cache_option", cache_option);
    d.line("cache", opt_text(cache.mode) + " (threshold=" + opt_text(cache.reuse_threshold) +
                        ", start=" + opt_text(cache.start_percent) + ", end=" + opt_text(cache.end_percent) + ")");
    d.line("moe_boundary", opt_text(moe_boundary));
    d.line("video_frames", opt_text(video_frames));
    d.line("fps", opt_text(fps));
    d.line("vace_strength", opt_text(vace_strength));
    d.line("strength", opt_text(strength));
    d.line("control_strength", opt_text(control_strength));
    d.quoted("control_type", opt_text(control_type));
    d.line("seed", opt_text(seed));
    d.line("upscale_repeats", value_text(upscale_repeats));
    d.line("upscale_tile_size", opt_text(upscale_tile_size));
    d.line("hires", "{ enabled: " + opt_text(hires_enabled) + ", upscaler: \"" + opt_text(hires_upscaler) +
                        "\", model_path: \"" + hires_model_path + "\", scale: " + opt_text(hires_scale) +
                        ", target_width: " + opt_text(hires_target_width) +
                        ", target_height: " + opt_text(hires_target_height) + ", steps: " + opt_text(hires_steps) +
                        ", denoising_strength: " + opt_text(hires_denoising_strength) +
                        ", custom_sigmas: " + opt_vec_text(hires_custom_sigmas) +
                        ", upscale_tile_size: " + opt_text(hires_upscale_tile_size) + " }");
    const VXTilingParams& t = vae_tiling_params;
    // The values stand without labels, so their order is the key: enabled, temporal tiling, tile
    // width and height, target overlap, relative width and height, then the extra arguments in
    // quotes.
    d.line("vae_tiling_params", "{ " + opt_text(t.enabled) + ", " + opt_text(t.temporal_tiling) + ", " +
                                    opt_text(t.tile_size_w) + ", " + opt_text(t.tile_size_h) + ", " +
                                    opt_text(t.target_overlap) + ", " + opt_text(t.rel_size_w) + ", " +
                                    opt_text(t.rel_size_h) + ", \"" + extra_tiling_args + "\" }");
    out << "}";
    return out.str();
}
