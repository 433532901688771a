// Resolution and checks of a generation record before it becomes an option
// object: derived settings, the server's request limits, the hires upscaler,
// the prompt's LoRA tags, and the checks per run mode.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "core/util.h"

namespace fs = std::filesystem;

namespace {

// Compares from the end of text without regard to case, so "Model.GGUF" ends with ".gguf". The
// length check must come first, because text.end() - suffix.size() would otherwise point before
// the start of the string.
bool ends_with_ignoring_case(const std::string& text, const std::string& suffix) {
    if (suffix.size() > text.size()) {
        return false;
    }
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char a, char b) {
        // std::tolower is undefined for negative values other than EOF, so bytes of 0x80 and above
        // go through unsigned char first.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

struct HiresUpscalerName {
    const char* display;
    const char* id;
};

// A request may give either spelling. The match is exact and case-sensitive, and resolve() treats
// a string found in neither column as the name of an upscaler model.
const HiresUpscalerName kHiresUpscalers[] = {
    {"None", "none"},
    {"Latent", "latent"},
    {"Latent (nearest)", "latent_nearest"},
    {"Latent (nearest-exact)", "latent_nearest_exact"},
    {"Latent (antialiased)", "latent_antialiased"},
    {"Latent (bicubic)", "latent_bicubic"},
    {"Latent (bicubic antialiased)", "latent_bicubic_antialiased"},
    {"Lanczos", "lanczos"},
    {"Nearest", "nearest"},
    {"Model", "model"},
};

} // namespace

// Turns a bare model name into a path inside dir by trying the extensions in their given order. If
// both x.gguf and x.safetensors exist and .gguf is listed first, x.gguf wins. out_path is written
// only on success; each failure logs an error that uses kind as the label.
bool resolve_model_file_from_dir(const std::string& dir, const std::string& name,
                                 const std::vector<std::string>& extensions, const char* kind, std::string& out_path) {
    if (dir.empty()) {
        EX_LOG_ERROR("%s directory is empty: cannot look up %s '%s'", kind, kind, name.c_str());
        return false;
    }
    bool bare = !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
                name != "." && name != "..";
    for (const std::string& ext : extensions) {
        // Only the listed extensions are refused, so a dot inside a name is fine: "up-v1.5" passes
        // while "up.PTH" does not when .pth is listed.
        if (ends_with_ignoring_case(name, ext)) bare = false;
    }
    if (!bare) {
        EX_LOG_ERROR("%s must be a model name without path or extension: %s", kind, name.c_str());
        return false;
    }
    // A NUL would end the file name early, so "name\0" would open "name".
    if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        EX_LOG_ERROR("%s name must not hold control characters", kind);
        return false;
    }
    for (const std::string& ext : extensions) {
        const fs::path candidate = fs::path(dir) / (name + ext);
        // Only a file that stays inside the folder: no link out of it.
        if (resolve_in_folder(dir, name + ext) == FolderFile::regular) {
            out_path = candidate.lexically_normal().string();
            return true;
        }
    }
    EX_LOG_ERROR("can not find %s %s in %s", kind, name.c_str(), fs::path(dir).lexically_normal().string().c_str());
    return false;
}

// Fills the derived fields that validate() and the option builders read, so it has to run before
// them. It stops at the first failure, which can leave the record partly resolved.
bool VXGenerationParams::resolve(const std::string& lora_model_dir, const std::string& hires_upscalers_dir,
                                 bool server_request, bool strict_lora) {
    static const std::vector<std::string> upscaler_extensions = {".gguf", ".safetensors", ".pt", ".pth"};

    // The pointer borrows the buffer of extra_tiling_args, so changing that string afterwards
    // invalidates it. Null stands for no arguments, and set_tiling_options() then leaves the key
    // out.
    vae_tiling_params.extra_tiling_args = extra_tiling_args.empty() ? nullptr : extra_tiling_args.c_str();
    if (!initialize_cache_params()) {
        return false;
    }

    if (server_request) {
        // Each count outside its range is named with its own key and range.
        if (batch_count && (*batch_count < 1 || *batch_count > 8)) {
            EX_LOG_ERROR("server requests require batch_count in [1, 8], not %d", *batch_count);
            return false;
        }
        if (sample_params.sample_steps &&
            (*sample_params.sample_steps < 1 || *sample_params.sample_steps > k_max_server_steps)) {
            EX_LOG_ERROR("server requests require sample_params.sample_steps in [1, %d], not %d", k_max_server_steps,
                         *sample_params.sample_steps);
            return false;
        }
        // The other step counts of an image request have the same cap: the
        // hires pass (0: the main pass's count) and the custom sigma lists,
        // whose length sets the steps.
        const bool hires_ok = !hires_steps || (*hires_steps >= 0 && *hires_steps <= k_max_server_steps);
        const auto sigmas_within = [](const std::optional<std::vector<float>>& sigmas) {
            // A schedule of N steps is written as N + 1 sigmas, hence the extra entry: a cap of
            // 100 steps would admit a list of 101 values.
            return !sigmas || sigmas->size() <= static_cast<size_t>(k_max_server_steps) + 1;
        };
        if (!hires_ok || !sigmas_within(custom_sigmas) || !sigmas_within(hires_custom_sigmas)) {
            EX_LOG_ERROR("server requests require at most %d steps in every pass (hires.steps, custom_sigmas)",
                         k_max_server_steps);
            return false;
        }
    }

    // Both results are cleared first so that a repeated resolve() cannot keep a path or name from
    // an earlier upscaler choice.
    hires_model_path.clear();
    hires_upscaler_name.clear();
    if (hires_upscaler) {
        const std::string& given = *hires_upscaler;
        for (const HiresUpscalerName& entry : kHiresUpscalers) {
            if (given == entry.display) hires_upscaler_name = entry.id;
        }
        // Display names are tried before ids. "Latent (nearest)" and "latent_nearest" therefore
        // both end up as the id "latent_nearest".
        if (hires_upscaler_name.empty()) {
            for (const HiresUpscalerName& entry : kHiresUpscalers) {
                if (given == entry.id) hires_upscaler_name = entry.id;
            }
        }
        if (hires_upscaler_name.empty()) {
            // A model name: its file is looked up only when the hires fix runs.
            if (hires_enabled.value_or(false) &&
                !resolve_model_file_from_dir(hires_upscalers_dir, given, upscaler_extensions, "hires upscaler",
                                             hires_model_path)) {
                return false;
            }
            // With hires off, an unknown name still becomes "model", but hires_model_path stays
            // empty because no lookup took place.
            hires_upscaler_name = "model";
        }
        if (hires_upscaler_name == "none") {
            // Choosing "None" overrides an explicit hires_enabled = true, so the builders send the
            // pass as disabled.
            hires_enabled = false;
        }
    }

    // Saved before the extraction, which edits prompt in place. After a resolve() that stripped
    // the tags, a second one would save the stripped prompt here.
    prompt_with_lora_tags = prompt;
    // Without strict_lora, a tag that fails to resolve costs no more than a logged warning and the
    // tag itself. With an empty folder name the extraction is skipped and the tags stay in the
    // prompt.
    if (!lora_model_dir.empty() && !extract_and_remove_lora(lora_model_dir) && strict_lora) {
        return false;
    }
    return true;
}

// Checks the combinations that depend on the run mode, then lets the library judge the individual
// values by building a real option object. Expects resolve() to have run.
bool VXGenerationParams::validate(VXMode mode) {
    if (!image_preprocess.empty() && mode != VX_MODE_IMG_GEN && mode != VX_MODE_VID_GEN) {
        EX_LOG_ERROR("--image-preprocess requires img_gen or vid_gen mode");
        return false;
    }
    // Paths and already loaded media are counted together: one audio path plus one loaded audio
    // needs at least two reference videos in total.
    if (ref_video_audio_paths.size() + ref_video_audios.size() > ref_video_paths.size() + ref_videos.size()) {
        EX_LOG_ERROR("error: each --ref-video-audio needs a corresponding --ref-video");
        return false;
    }
    if (mode != VX_MODE_VID_GEN && (!ref_video_paths.empty() || !ref_video_audio_paths.empty() ||
                                    !ref_video_audios.empty() || !ref_videos.empty() || !ref_audio_paths.empty() ||
                                    !ref_audios.empty())) {
        EX_LOG_ERROR("error: reference video and audio inputs require vid_gen mode");
        return false;
    }
    if (upscale_repeats < 1) {
        return false;
    }
    if (mode == VX_MODE_UPSCALE || mode == VX_MODE_ADETAILER) {
        if (init_image_path.empty()) {
            EX_LOG_ERROR("error: %s mode needs an init image (--init-img)\n", modes_str[mode]);
            return false;
        }
        if (mode == VX_MODE_ADETAILER && ad_model_path.empty()) {
            EX_LOG_ERROR("error: adetailer mode needs a detector model (--ad-model)\n");
            return false;
        }
    }
    // The remaining modes build no generation options here, so the checks above are all they get.
    if (mode != VX_MODE_IMG_GEN && mode != VX_MODE_ADETAILER && mode != VX_MODE_VID_GEN) {
        return true;
    }

    // The build itself is the check: a value refused by a library setter makes the builder return
    // null, and vx_get_last_error() supplies the text.
    vx_opt* opt = mode == VX_MODE_VID_GEN ? to_video_opt() : to_image_opt(mode == VX_MODE_ADETAILER);
    if (opt == nullptr) {
        EX_LOG_ERROR("%s", vx_get_last_error());
        return false;
    }
    // This object served the check alone. A caller that goes on to generate builds its own.
    vx_opt_free(opt);
    return true;
}

bool VXGenerationParams::resolve_and_validate(VXMode mode, const std::string& lora_model_dir,
                                              const std::string& hires_upscalers_dir, bool server_request) {
    // LoRA tags that cannot be resolved are fatal in convert mode; the other modes carry on
    // without them.
    if (!resolve(lora_model_dir, hires_upscalers_dir, server_request, mode == VX_MODE_CONVERT)) {
        return false;
    }
    return validate(mode);
}

bool VXGenerationParams::width_and_height_are_set() const {
    return width.has_value() && height.has_value();
}

// Fills the two sides independently: with width 512 given and height unset, a call with (1024,
// 768) yields 512 x 768.
void VXGenerationParams::set_width_and_height_if_unset(int32_t w, int32_t h) {
    if (!width) width = w;
    if (!height) height = h;
}

// Returns 0 for an unset width, so a caller cannot tell that from an explicit 0;
// width_and_height_are_set() can.
int32_t VXGenerationParams::get_requested_width() const {
    return width.value_or(0);
}

int32_t VXGenerationParams::get_requested_height() const {
    return height.value_or(0);
}
