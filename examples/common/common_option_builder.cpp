// The option builder: parameter records into option objects of the public
// interface. Every value goes through the library's setters, so its option
// table checks each one; the first refusal ends the build.
#include <string>
#include <vector>

#include "common.h"

// ---- VXOptBuilder ---------------------------------------------------------------------

VXOptBuilder::VXOptBuilder(vx_opt* created) : options(created), status(created ? 0 : VX_STATUS_OUT_OF_MEMORY) {}

// Frees the object if finish() did not hand it over, which covers a refused value as well as an
// early return.
VXOptBuilder::~VXOptBuilder() {
    vx_opt_free(options);
}

// Passes ownership to the caller, who must free the result. Clearing options keeps the destructor
// from freeing the same object. After a failure the result is null and the half-filled object
// stays with the builder.
vx_opt* VXOptBuilder::finish() {
    vx_opt* out = nullptr;
    if (status == 0) {
        out     = options;
        options = nullptr;
    }
    return out;
}

// The status test makes the first failure stick: later setters do nothing, so the original code is
// kept. It also covers a failed creation, where options is null and status starts as out of
// memory, so the library is not called with a null object.
void VXOptBuilder::set_bool(const char* key, bool value) {
    if (status == 0) status = vx_opt_set_bool(options, key, value);
}

void VXOptBuilder::set_int(const char* key, int64_t value) {
    if (status == 0) status = vx_opt_set_int(options, key, value);
}

void VXOptBuilder::set_float(const char* key, double value) {
    if (status == 0) status = vx_opt_set_float(options, key, value);
}

void VXOptBuilder::set_string(const char* key, const std::string& value) {
    if (status == 0) status = vx_opt_set_string(options, key, value.c_str());
}

// An unset optional sends nothing, which is different from sending false or zero: the library then
// sees no request for that key. The other optional overloads follow the same rule.
void VXOptBuilder::set_bool(const char* key, const std::optional<bool>& value) {
    if (value) set_bool(key, *value);
}

void VXOptBuilder::set_int(const char* key, const std::optional<int32_t>& value) {
    if (value) set_int(key, int64_t(*value));
}

void VXOptBuilder::set_int(const char* key, const std::optional<int64_t>& value) {
    if (value) set_int(key, *value);
}

void VXOptBuilder::set_float(const char* key, const std::optional<float>& value) {
    if (value) set_float(key, double(*value));
}

void VXOptBuilder::set_string(const char* key, const std::optional<std::string>& value) {
    if (value) set_string(key, *value);
}

// Unset and empty differ: an unset list is skipped, while an empty one is sent with a count of 0.
void VXOptBuilder::set_ints(const char* key, const std::optional<std::vector<int32_t>>& values) {
    if (status == 0 && values) status = vx_opt_set_ints(options, key, values->data(), values->size());
}

void VXOptBuilder::set_floats(const char* key, const std::optional<std::vector<float>>& values) {
    if (status == 0 && values) status = vx_opt_set_floats(options, key, values->data(), values->size());
}

// A plain vector has no unset state, so an empty list is sent too. The entries hold bare path
// pointers, and their strings must outlive the call.
void VXOptBuilder::set_loras(const char* key, const std::vector<vx_lora_t>& loras) {
    if (status == 0) status = vx_opt_set_loras(options, key, loras.data(), loras.size());
}

void VXOptBuilder::set_embeddings(const char* key, const std::vector<vx_embedding_t>& embeddings) {
    if (status == 0) status = vx_opt_set_embeddings(options, key, embeddings.data(), embeddings.size());
}

namespace {

// Drops the handles a step made once the setter holds its own references.
struct TensorList {
    // Freed on every way out of the scope that holds the list, including the early returns. It
    // must not be copied, since both copies would free the same handles.
    std::vector<vx_tensor_t*> handles;
    ~TensorList() {
        for (vx_tensor_t* t : handles) vx_tensor_free(t);
    }
};

// A handle for the sound, or null when there is none; false when the sound
// has samples that cannot become a handle.
bool sound_handle(const VXAudio& audio, TensorList& owned, vx_tensor_t*& out) {
    // Cleared first so that "no sound" and "failed" both leave a null handle; the return value
    // tells them apart.
    out = nullptr;
    if (audio.samples == nullptr) {
        return true;
    }
    out = audio_tensor(audio);
    if (out == nullptr) {
        return false;
    }
    // From here on the list frees the handle. The pointer in out is borrowed and is valid as long
    // as the list lives.
    owned.handles.push_back(out);
    return true;
}

} // namespace

// An image without data is simply not sent, so callers can pass optional images without testing
// them. Data that cannot become a tensor is an error.
void VXOptBuilder::set_image(const char* key, const VXImage& image) {
    if (status != 0 || image.data == nullptr) {
        return;
    }
    vx_tensor_t* tensor = image_tensor(image);
    if (tensor == nullptr) {
        status = VX_STATUS_INVALID_ARGUMENT;
        return;
    }
    status = vx_opt_set_tensor(options, key, tensor);
    // Released whether or not the setter accepted it, since the handle made here belongs to this
    // function.
    vx_tensor_free(tensor);
}

// Sends the images as one list in their given order. Unlike set_image(), it does not skip empty
// entries: one image that yields no tensor fails the whole list, because dropping it would shift
// the positions of those after it.
void VXOptBuilder::set_images(const char* key, const VXImage* images, size_t count) {
    if (status != 0) {
        return;
    }
    TensorList tensors;
    for (size_t i = 0; i < count; ++i) {
        vx_tensor_t* tensor = image_tensor(images[i]);
        if (tensor == nullptr) {
            status = VX_STATUS_INVALID_ARGUMENT;
            // The tensors made so far are freed by the TensorList on return.
            return;
        }
        tensors.handles.push_back(tensor);
    }
    status = vx_opt_set_tensors(options, key, tensors.handles.data(), tensors.handles.size());
}

// Builds one entry per video, with frames, rate and optional sound. The entries only borrow their
// handles from owned, so owned has to live until the setter has returned.
void VXOptBuilder::set_videos(const char* key, const VXReferenceVideo* videos, size_t count) {
    if (status != 0) {
        return;
    }
    TensorList owned;
    std::vector<vx_video_t> entries;
    for (size_t i = 0; i < count; ++i) {
        const VXReferenceVideo& video = videos[i];
        vx_video_t entry{};
        // A video without frames reaches the setter with no frames handle,
        // which refuses it with its own message.
        entry.frames = frames_tensor(video.frames, video.frame_count > 0 ? size_t(video.frame_count) : 0);
        // Frames and sounds share one list because it serves only for cleanup; the pairing is kept
        // in entries.
        if (entry.frames != nullptr) owned.handles.push_back(entry.frames);
        entry.fps = video.fps;
        if (!sound_handle(video.audio, owned, entry.audio.samples)) {
            status = VX_STATUS_INVALID_ARGUMENT;
            return;
        }
        entry.audio.sample_rate = video.audio.sample_rate;
        entries.push_back(entry);
    }
    status = vx_opt_set_videos(options, key, entries.data(), entries.size());
}

void VXOptBuilder::set_audios(const char* key, const VXAudio* audios, size_t count) {
    if (status != 0) {
        return;
    }
    TensorList owned;
    std::vector<vx_audio_t> entries;
    for (size_t i = 0; i < count; ++i) {
        vx_audio_t entry{};
        // A sound without samples is accepted here and passed on with a null handle. Only samples
        // that cannot be converted stop the build at this point.
        if (!sound_handle(audios[i], owned, entry.samples)) {
            status = VX_STATUS_INVALID_ARGUMENT;
            return;
        }
        entry.sample_rate = audios[i].sample_rate;
        entries.push_back(entry);
    }
    status = vx_opt_set_audios(options, key, entries.data(), entries.size());
}

// ---- shared blocks ------------------------------------------------------------------------

void set_sample_options(VXOptBuilder& builder, const std::string& prefix, const VXSampleParams& params,
                        const std::optional<std::vector<int32_t>>& skip_layers,
                        const std::optional<std::vector<float>>* custom_sigmas, const std::string& extra_args) {
    // The prefix carries its own trailing dot, so "sample." and "steps" make "sample.steps". The
    // comparison is with the full prefix: "high_noise_sample." does not count as the main pass.
    const bool main_pass = prefix == "sample.";
    // Returns a temporary string. Calling c_str() on it inside the setter call is fine, as it
    // lives until the end of that statement; storing the pointer would leave it dangling.
    auto key             = [&prefix](const char* suffix) { return prefix + suffix; };
    if (!extra_args.empty()) builder.set_string(key("args").c_str(), extra_args);
    builder.set_float(key("eta").c_str(), params.eta);
    builder.set_float(key("guidance.distilled_guidance").c_str(), params.distilled_guidance);
    builder.set_float(key("guidance.img_cfg").c_str(), params.img_cfg);
    builder.set_float(key("guidance.slg.layer_end").c_str(), params.slg_layer_end);
    builder.set_float(key("guidance.slg.layer_start").c_str(), params.slg_layer_start);
    builder.set_ints(key("guidance.slg.layers").c_str(), skip_layers);
    builder.set_float(key("guidance.slg.scale").c_str(), params.slg_scale);
    builder.set_float(key("guidance.txt_cfg").c_str(), params.txt_cfg);
    builder.set_string(key("method").c_str(), params.sample_method);
    // Scheduler, flow shift, shifted timestep and sigmas are sent under the main prefix only. The
    // values of these fields in the high-noise record are sent by to_video_opt() itself, under the
    // main pass's keys.
    if (main_pass) {
        builder.set_string(key("scheduler").c_str(), params.scheduler);
        builder.set_float(key("flow_shift").c_str(), params.flow_shift);
        builder.set_int(key("shifted_timestep").c_str(), params.shifted_timestep);
        // The pointer says whether the caller has such a list at all; the optional behind it says
        // whether the user set one.
        if (custom_sigmas != nullptr) builder.set_floats(key("sigmas").c_str(), *custom_sigmas);
    }
    builder.set_int(key("steps").c_str(), params.sample_steps);
}

void set_cache_options(VXOptBuilder& builder, const VXCacheParams& cache) {
    builder.set_int("cache.bn_compute_blocks", cache.bn_compute_blocks);
    builder.set_float("cache.end_percent", cache.end_percent);
    builder.set_float("cache.error_decay_rate", cache.error_decay_rate);
    builder.set_int("cache.fn_compute_blocks", cache.fn_compute_blocks);
    builder.set_int("cache.max_cached_steps", cache.max_cached_steps);
    builder.set_int("cache.max_continuous_cached_steps", cache.max_continuous_cached_steps);
    builder.set_int("cache.max_warmup_steps", cache.max_warmup_steps);
    builder.set_string("cache.mode", cache.mode);
    builder.set_bool("cache.reset_error_on_compute", cache.reset_error_on_compute);
    builder.set_float("cache.residual_diff_threshold", cache.residual_diff_threshold);
    builder.set_float("cache.reuse_threshold", cache.reuse_threshold);
    // The explicit std::string is needed: a bare const char* converts equally well to both
    // set_string() overloads, and the call would be ambiguous.
    if (cache.scm_mask != nullptr) builder.set_string("cache.scm_mask", std::string(cache.scm_mask));
    builder.set_bool("cache.scm_policy_dynamic", cache.scm_policy_dynamic);
    builder.set_float("cache.spectrum_flex_window", cache.spectrum_flex_window);
    builder.set_float("cache.spectrum_lam", cache.spectrum_lam);
    builder.set_int("cache.spectrum_m", cache.spectrum_m);
    builder.set_float("cache.spectrum_stop_percent", cache.spectrum_stop_percent);
    builder.set_float("cache.spectrum_w", cache.spectrum_w);
    builder.set_int("cache.spectrum_warmup_steps", cache.spectrum_warmup_steps);
    builder.set_int("cache.spectrum_window_size", cache.spectrum_window_size);
    builder.set_float("cache.start_percent", cache.start_percent);
    builder.set_int("cache.taylorseer_n_derivatives", cache.taylorseer_n_derivatives);
    builder.set_int("cache.taylorseer_skip_interval", cache.taylorseer_skip_interval);
    builder.set_bool("cache.use_relative_threshold", cache.use_relative_threshold);
}

void set_tiling_options(VXOptBuilder& builder, const VXTilingParams& tiling) {
    builder.set_bool("vae_tiling.enabled", tiling.enabled);
    // Null means that no arguments were given, as resolve() sets it for an empty string, and the
    // key is then left out.
    if (tiling.extra_tiling_args != nullptr) {
        builder.set_string("vae_tiling.extra_tiling_args", std::string(tiling.extra_tiling_args));
    }
    builder.set_float("vae_tiling.rel_size_h", tiling.rel_size_h);
    builder.set_float("vae_tiling.rel_size_w", tiling.rel_size_w);
    builder.set_float("vae_tiling.target_overlap", tiling.target_overlap);
    builder.set_bool("vae_tiling.temporal_tiling", tiling.temporal_tiling);
    builder.set_int("vae_tiling.tile_size_h", tiling.tile_size_h);
    builder.set_int("vae_tiling.tile_size_w", tiling.tile_size_w);
}

// ---- context parameters ---------------------------------------------------------------

void prepend_backend_assignment(std::string& assignments, const std::string& assignment) {
    assignments = assignments.empty() ? assignment : assignment + "," + assignments;
}

// Combines the user's assignments with the shorthand flags. It starts again from backend and
// params_backend, so repeated calls do not pile up entries.
void VXContextParams::prepare_backend_assignments() {
    runtime_backend_assignment = backend.value_or("");
    params_backend_assignment  = params_backend.value_or("");
    if (offload_params_to_cpu) prepend_backend_assignment(params_backend_assignment, "*=cpu");
    // Each flag goes in front of what is already there. With backend "te=gpu" and both clip_on_cpu
    // and vae_on_cpu set, the result is "vae=cpu,te=cpu,te=gpu".
    if (clip_on_cpu) prepend_backend_assignment(runtime_backend_assignment, "te=cpu");
    if (vae_on_cpu) prepend_backend_assignment(runtime_backend_assignment, "vae=cpu");
    if (control_net_cpu) prepend_backend_assignment(runtime_backend_assignment, "controlnet=cpu");
}

// Builds the context options from the record and returns null if any value was refused. The caller
// owns the result. It also rewrites the assignment strings and embedding entries held in the
// record, so two threads must not call it on the same record at once.
vx_opt* VXContextParams::to_context_opt() {
    prepare_backend_assignments();
    // Rebuilt on each call, since the entries point into the strings of embedding_map and go stale
    // when that map changes.
    embedding_entries.clear();
    // Bound by reference on purpose: with a copy, the pointers stored below would refer to strings
    // that die at the end of each round.
    for (const auto& [name, path] : embedding_map) {
        embedding_entries.push_back({name.c_str(), path.c_str()});
    }

    VXOptBuilder b(vx_ctx_opt_create());
    // Pairs each key with the address of its member, so no path is copied. All of them are sent,
    // empty ones included.
    const std::pair<const char*, const std::string*> paths[] = {
        {"model_path", &model_path},
        {"clip_l_path", &clip_l_path},
        {"clip_g_path", &clip_g_path},
        {"clip_vision_path", &clip_vision_path},
        {"t5xxl_path", &t5xxl_path},
        {"llm_path", &llm_path},
        {"llm_vision_path", &llm_vision_path},
        {"tokenizer", &tokenizer},
        {"diffusion_model_path", &diffusion_model_path},
        {"high_noise_diffusion_model_path", &high_noise_diffusion_model_path},
        {"uncond_diffusion_model_path", &uncond_diffusion_model_path},
        {"embeddings_connectors_path", &embeddings_connectors_path},
        {"vae_path", &vae_path},
        {"audio_vae_path", &audio_vae_path},
        {"audio_encoder_path", &audio_encoder_path},
        {"taesd_path", &taesd_path},
        {"control_net_path", &control_net_path},
        {"ip_adapter_path", &ip_adapter_path},
        {"motion_module_path", &motion_module_path},
        {"photo_maker_path", &photo_maker_path},
        {"pulid_weights_path", &pulid_weights_path},
        {"tensor_type_rules", &tensor_type_rules},
    };
    for (const auto& [key, value] : paths) {
        b.set_string(key, *value);
    }

    b.set_int("n_threads", n_threads);
    b.set_int("conditioning_cache_size", conditioning_cache_size);
    b.set_int("ipa_cache_size", ipa_cache_size);
    // VX_TYPE_COUNT marks "no type chosen" and is not a type itself, so it is not turned into a
    // name.
    if (wtype != VX_TYPE_COUNT) b.set_string("wtype", std::string(vx_type_name(wtype)));
    b.set_string("rng_type", rng_type);
    b.set_string("sampler_rng_type", sampler_rng_type);
    b.set_string("prediction", prediction);
    b.set_string("lora_apply_mode", lora_apply_mode);
    b.set_bool("enable_mmap", enable_mmap);
    b.set_string("flash_attn_mode", flash_attn_mode);
    b.set_string("conv_direct_mode", conv_direct_mode);
    b.set_bool("sage_attn", sage_attn);
    b.set_float("linear_scale", linear_scale);
    b.set_float("attn_scale", attn_scale);
    b.set_bool("tae_preview_only", taesd_preview_only);
    b.set_bool("diffusion_conv_direct", diffusion_conv_direct);
    b.set_bool("vae_conv_direct", vae_conv_direct);
    b.set_bool("force_sdxl_vae_conv_scale", force_sdxl_vae_conv_scale);
    b.set_string("vae_format", vae_format);
    b.set_string("max_vram", max_vram);
    b.set_bool("disable_prefetch", disable_prefetch);
    b.set_bool("disable_segmented_compute", disable_segmented_compute);
    b.set_bool("batched_cfg", batched_cfg);
    b.set_bool("eager_load", eager_load);
    // A given assignment is passed even when empty; a prepared one only when
    // the legacy flags produced something.
    if (backend || !runtime_backend_assignment.empty()) b.set_string("backend", runtime_backend_assignment);
    if (params_backend || !params_backend_assignment.empty()) {
        b.set_string("params_backend", params_backend_assignment);
    }
    b.set_string("split_mode", split_mode);
    b.set_bool("auto_fit", auto_fit);
    b.set_string("rpc_servers", rpc_servers);
    b.set_string("model_args", model_args);
    b.set_embeddings("embeddings", embedding_entries);
    return b.finish();
}

// ---- generation parameters ----------------------------------------------------------------

namespace {

std::vector<VXImage> image_views(const std::vector<VXImageOwner>& owners) {
    return std::vector<VXImage>(owners.begin(), owners.end());
}

// Flattens the two maps into the array form the library takes: ordinary LoRAs first, then the
// high-noise ones, told apart by the first field. The path pointers refer to the map keys, so the
// maps must not change before the entries have been used.
void rebuild_lora_entries(VXGenerationParams& p) {
    // validate() and a later real build may both come through here, and without the clear each
    // LoRA would be listed twice.
    p.lora_entries.clear();
    for (const auto& [path, multiplier] : p.loras) {
        p.lora_entries.push_back({false, multiplier, path.c_str()});
    }
    for (const auto& [path, multiplier] : p.high_noise_loras) {
        p.lora_entries.push_back({true, multiplier, path.c_str()});
    }
}

// The hires-fix keys both requests share.
void set_hires_options(VXOptBuilder& b, const VXGenerationParams& p) {
    b.set_bool("hires.enabled", p.hires_enabled);
    // Prefers the id that resolve() worked out. If there is none, the raw setting is sent, and
    // when that is unset too the key is left out.
    if (!p.hires_upscaler_name.empty()) {
        b.set_string("hires.upscaler", p.hires_upscaler_name);
    } else {
        b.set_string("hires.upscaler", p.hires_upscaler);
    }
    b.set_string("hires.model_path", p.hires_model_path);
    b.set_float("hires.scale", p.hires_scale);
    b.set_int("hires.target_width", p.hires_target_width);
    b.set_int("hires.target_height", p.hires_target_height);
    b.set_int("hires.steps", p.hires_steps);
    b.set_float("hires.denoising_strength", p.hires_denoising_strength);
    b.set_int("hires.upscale_tile_size", p.hires_upscale_tile_size);
}

// The combined switch wins over the per-axis values: circular with circular_x = false still sends
// true for both axes.
void set_circular_options(VXOptBuilder& b, const VXGenerationParams& p) {
    if (p.circular) {
        b.set_bool("circular_x", true);
        b.set_bool("circular_y", true);
    } else {
        b.set_bool("circular_x", p.circular_x);
        b.set_bool("circular_y", p.circular_y);
    }
}

} // namespace

// Builds either an image request or a detailer request from the same record. Shared keys are sent
// for both; the image flag guards keys meant for the image request alone. Returns null on the
// first refused value, otherwise an object the caller must free.
vx_opt* VXGenerationParams::to_image_opt(bool for_detailer) {
    rebuild_lora_entries(*this);
    // The views are stored in the record instead of in locals, and they are rebuilt on each call
    // so that they match the current images.
    ref_image_views   = image_views(ref_images);
    pm_id_image_views = image_views(pm_id_images);
    // Has to come before the cache and tiling options are sent, as those read raw text pointers.
    refresh_text_pointers();

    // Works on a copy, so a second build does not append the index mode again. "a=1" becomes
    // "a=1,ref_index_mode=increase", and an empty string gets no leading comma.
    std::string ref_args = ref_image_args;
    if (!for_detailer && increase_ref_index) {
        if (!ref_args.empty()) ref_args += ",";
        ref_args += "ref_index_mode=increase";
    }

    // The key sets of the two objects differ, which is why the choice made here has to agree with
    // the image flag used below.
    VXOptBuilder b(for_detailer ? vx_adetail_opt_create() : vx_img_gen_opt_create());
    const bool image = !for_detailer;
    b.set_string("prompt", prompt);
    b.set_string("negative_prompt", negative_prompt);
    b.set_int("clip_skip", clip_skip);
    if (image) {
        b.set_image("init_image", init_image);
        b.set_string("ref_image_args", ref_args);
        b.set_image("mask_image", mask_image);
    }
    b.set_int("width", width);
    b.set_int("height", height);
    b.set_float("strength", strength);
    b.set_int("seed", seed);
    if (image) {
        b.set_int("batch_count", batch_count);
        b.set_int("qwen_image_layers", qwen_image_layers);
        b.set_image("control_image", control_image);
        b.set_float("control_strength", control_strength);
        b.set_string("control_type", control_type);
        b.set_image("ip_adapter_image", ip_adapter_image);
        b.set_float("ip_adapter_strength", ip_adapter_strength);
        set_hires_options(b, *this);
    }
    set_circular_options(b, *this);
    b.set_loras("loras", lora_entries);
    // Needs the views filled at the top of the function; they are passed as pointer and count.
    if (image) {
        b.set_images("ref_images", ref_image_views.data(), ref_image_views.size());
        b.set_images("photomaker.id_images", pm_id_image_views.data(), pm_id_image_views.size());
        b.set_string("photomaker.id_embed_path", pm_id_embed_path);
        b.set_float("photomaker.style_strength", pm_style_strength);
        b.set_string("pulid.id_embedding_path", pulid_id_embedding_path);
        b.set_float("pulid.id_weight", pulid_id_weight);
        b.set_floats("hires.sigmas", hires_custom_sigmas);
        b.set_string("image_preprocess.rules", image_preprocess);
    }

    // The address of custom_sigmas is passed even when no list is set; set_floats() then skips the
    // unset optional.
    set_sample_options(b, "sample.", sample_params, skip_layers, &custom_sigmas, extra_sample_args);
    set_cache_options(b, cache);
    set_tiling_options(b, vae_tiling_params);

    if (for_detailer) {
        // An empty detailer prompt is not sent, so it is not mistaken for a request to use an
        // empty text. The detailer arguments are sent in any case.
        if (!ad_prompt.empty()) b.set_string("adetail.prompt", ad_prompt);
        if (!ad_negative_prompt.empty()) b.set_string("adetail.negative_prompt", ad_negative_prompt);
        b.set_string("adetail.args", extra_ad_args);
    }
    return b.finish();
}

// Builds a video request. The views of sounds, frames and reference videos are prepared first, as
// the builder calls below take pointers into them. Returns null on the first refused value,
// otherwise an object the caller must free.
vx_opt* VXGenerationParams::to_video_opt() {
    rebuild_lora_entries(*this);
    ref_audio_views.clear();
    for (const VXAudioOwner& audio : ref_audios) {
        ref_audio_views.push_back(audio.view());
    }
    control_frame_views = image_views(control_frames);
    ref_image_views     = image_views(ref_images);
    ref_video_frame_views.clear();
    for (const std::vector<VXImageOwner>& frames : ref_videos) {
        ref_video_frame_views.push_back(image_views(frames));
    }
    // Views are taken once every frame list is complete, so no later growth
    // moves what they point at.
    ref_video_views.clear();
    // Videos and sounds are paired by position. With three videos and two sounds, the third video
    // is sent without sound.
    for (size_t i = 0; i < ref_video_frame_views.size(); ++i) {
        const std::vector<VXImage>& frames = ref_video_frame_views[i];
        VXReferenceVideo video;
        // A video without frames gets a null pointer and a count of 0 and stays in the list, so
        // the setter refuses it instead of the positions shifting silently.
        video.frames      = frames.empty() ? nullptr : frames.data();
        video.frame_count = int32_t(frames.size());
        // Fixed for reference videos and independent of the fps requested for the output.
        video.fps         = 24;
        if (i < ref_video_audios.size()) video.audio = ref_video_audios[i].view();
        ref_video_views.push_back(video);
    }
    refresh_text_pointers();

    VXOptBuilder b(vx_vid_gen_opt_create());
    b.set_string("prompt", prompt);
    b.set_string("negative_prompt", negative_prompt);
    b.set_int("clip_skip", clip_skip);
    b.set_image("init_image", init_image);
    b.set_image("end_image", end_image);
    b.set_int("width", width);
    b.set_int("height", height);
    b.set_float("moe_boundary", moe_boundary);
    b.set_float("strength", strength);
    b.set_int("seed", seed);
    b.set_int("video_frames", video_frames);
    b.set_int("fps", fps);
    b.set_float("vace_strength", vace_strength);
    set_hires_options(b, *this);
    set_circular_options(b, *this);
    b.set_string("ref_image_args", ref_image_args);
    b.set_loras("loras", lora_entries);
    b.set_images("ref_images", ref_image_views.data(), ref_image_views.size());
    b.set_videos("ref_videos", ref_video_views.data(), ref_video_views.size());
    b.set_audios("ref_audios", ref_audio_views.data(), ref_audio_views.size());
    // This step writes b.status directly, so it must test it first. Otherwise a successful call
    // here would overwrite an earlier refusal, and finish() would hand out an incomplete object.
    if (!control_frame_views.empty() && b.status == 0) {
        vx_tensor_t* frames = frames_tensor(control_frame_views.data(), control_frame_views.size());
        if (frames == nullptr) {
            b.status = VX_STATUS_INVALID_ARGUMENT;
        } else {
            b.status = vx_opt_set_tensor(b.options, "control_frames", frames);
            // Released after both success and refusal, and before finish() decides about the
            // options.
            vx_tensor_free(frames);
        }
    }
    b.set_floats("hires.sigmas", hires_custom_sigmas);
    b.set_string("image_preprocess.rules", image_preprocess);
    // The high-noise pass's schedule serves both passes unless the main pass
    // names its own (set below, replacing these).
    b.set_string("sample.scheduler", high_noise_sample_params.scheduler);
    // If the high-noise pass has a flow shift of 5 and the main pass has none, "sample.flow_shift"
    // stays 5; a main value of 3 sent below replaces it.
    b.set_float("sample.flow_shift", high_noise_sample_params.flow_shift);
    b.set_int("sample.shifted_timestep", high_noise_sample_params.shifted_timestep);

    // Must follow the three lines above: the later call wins for a key, and unset main values send
    // nothing, which keeps the fallback in place.
    set_sample_options(b, "sample.", sample_params, skip_layers, &custom_sigmas, extra_sample_args);
    // No sigma list is passed, as a custom schedule is handled for the main prefix only.
    set_sample_options(b, "high_noise_sample.", high_noise_sample_params, high_noise_skip_layers, nullptr,
                       high_noise_extra_sample_args);
    set_cache_options(b, cache);
    set_tiling_options(b, vae_tiling_params);
    return b.finish();
}
