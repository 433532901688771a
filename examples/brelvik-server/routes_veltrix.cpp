#include "routes_veltrix.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "job_execution.h"
#include "request_bounds.h"
#include "request_keys.h"
#include "request_sizes.h"
#include "runtime.h"

using json = nlohmann::json;

namespace {

json optional_json(const std::optional<int32_t>& value) {
    return value ? json(*value) : json();
}

json optional_json(const std::optional<int64_t>& value) {
    return value ? json(*value) : json();
}

json optional_json(const std::optional<bool>& value) {
    return value ? json(*value) : json();
}

json optional_json(const std::optional<std::string>& value) {
    return value ? json(*value) : json();
}

// Null also for a value that is no finite number (JSON has none).
json optional_json(const std::optional<float>& value) {
    return value && std::isfinite(*value) ? json(*value) : json();
}

json optional_json(const std::optional<std::vector<float>>& values) {
    return values ? json(*values) : json();
}

json optional_json(const std::optional<std::vector<int32_t>>& values) {
    return values ? json(*values) : json();
}

// An integer server-level key: its default when absent; a value that is no
// integer, or does not fit 32 bits, is refused (never converted).
int int_key(const json& body, const char* key, int fallback) {
    const auto it = body.find(key);
    if (it == body.end()) {
        return fallback;
    }
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)) {
        return static_cast<int>(it->get<uint64_t>());
    }
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= INT32_MIN &&
        it->get<int64_t>() <= INT32_MAX) {
        return static_cast<int>(it->get<int64_t>());
    }
    throw std::invalid_argument(std::string(key) + ": invalid value type or range");
}

// A string server-level key: its default when absent; any other type is refused.
std::string string_key(const json& body, const char* key, const std::string& fallback) {
    const auto it = body.find(key);
    if (it == body.end()) {
        return fallback;
    }
    if (!it->is_string()) {
        throw std::invalid_argument(std::string(key) + ": invalid value type or range");
    }
    return it->get<std::string>();
}

} // namespace

// ---- request parsing --------------------------------------------------------------------

bool parse_img_gen_request(json body, ServerRuntime* runtime, ImgGenJobRequest& request, std::string& error) {
    const std::string invalid = "invalid generation parameters";
    // Every refusal below is the request's fault, except a model that cannot
    // be loaded; the readers log why they refuse, and the job's error carries
    // that reason after the general message.
    request.refused = true;
    LogErrorCapture capture;
    try {
        if (!body.is_object()) {
            error = invalid + ": the request body is no JSON object";
            return false;
        }
        request.warnings             = request_key_warnings(body);
        for (std::string& warning : request_shape_warnings(body)) {
            request.warnings.push_back(std::move(warning));
        }
        VxServer& server             = *runtime->server;
        const std::string model_name = string_key(body, "model-name", "");
        bool same_model              = false;
        {
            std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
            same_model = model_name == server.current_model;
        }
        std::string cause; // why the switch failed
        // The name is the client's text: its errors quote only the start of it.
        const std::string shown_name = text_excerpt(model_name, 128);
        try {
            if (!server.switch_to_model(model_name)) {
                cause = model_name.empty() ? "no default model is configured"
                                           : "no model named '" + shown_name + "' is configured";
            }
        } catch (const std::exception& e) {
            EX_LOG_ERROR("switch_to_model(\"%s\") failed: %s", log_escape(model_name).c_str(), e.what());
            cause           = e.what()[0] != '\0' ? e.what() : "the model could not be loaded";
            request.refused = false;
        }
        if (!cause.empty()) {
            error = "error switching to model '" + shown_name + "': " + cause;
            return false;
        }

        std::string upscalers_dir;
        RequestImageLimits image_limits;
        json constrains; // the model entry's size bounds, among others
        std::string entry_name;
        {
            std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
            request.params = *runtime->gen_params;
            upscalers_dir  = runtime->ctx_params->hires_upscalers_dir;
            image_limits   = runtime->svr_params->request_image_limits();
            const json entry = server.model_json(model_name);
            if (entry.is_object() && entry.contains("constrains")) {
                constrains = entry["constrains"];
            }
            entry_name = server.current_model;
        }
        // A size the constraints cannot scale (or the server cannot make) is
        // refused before they apply; one they scale is named in a warning.
        error = request_size_error(body, constrains);
        if (!error.empty()) {
            error = invalid + ": " + error;
            return false;
        }
        json asked_size = json::object();
        for (const char* side : {"width", "height"}) {
            if (body.contains(side)) {
                asked_size[side] = body[side];
            }
        }
        fill_size_for_constraints(asked_size, constrains, request.params.width, request.params.height);
        // The document is changed in place; its dumps (and the copy they
        // compare with) are made only when debug lines are shown.
        const bool debug = log_level.load() <= VX_LOG_DEBUG;
        const json before = debug ? body : json();
        const json constrained = server.apply_constrains(std::move(body), model_name);
        if (debug && constrained != before) {
            EX_LOG_DEBUG("Before constrains: %s", short_dump(before, 30).c_str());
            EX_LOG_DEBUG("After constrains: %s", short_dump(constrained, 30).c_str());
            EX_LOG_DEBUG("Delta: %s", json_delta_as_string(before, constrained, 30).c_str());
        }
        const std::string size_warning = size_change_warning(asked_size, constrained, constrains,
                                                             text_excerpt(entry_name, 128));
        if (!size_warning.empty()) {
            request.warnings.push_back(size_warning);
        }
        if (!same_model) {
            refresh_lora_cache(runtime);
        }

        const auto resolver = [runtime](const std::string& name) { return get_lora_full_path(runtime, name); };
        if (!request.params.from_json(constrained, resolver, image_limits, &request.images)) {
            error = capture.explain(invalid);
            return false;
        }
        const std::string format = string_key(constrained, "output_format", "png");
        const int compression    = int_key(constrained, "output_compression", 100);
        if (!assign_output_options(request, format, compression, error)) {
            return false;
        }
        request.preview          = string_key(constrained, "preview", "none");
        request.preview_interval = int_key(constrained, "preview_interval", 1);

        if (!request.params.resolve_and_validate(VX_MODE_IMG_GEN, "", upscalers_dir, true)) {
            error = capture.explain(invalid);
            return false;
        }
        if (!validate_server_img_gen_request(runtime, request, error)) {
            return false;
        }
        // Prompt and pixel bounds, before anything is conditioned or generated.
        error           = request_bounds_error(request, request_bounds(runtime));
        request.refused = !error.empty();
        return error.empty();
    } catch (const std::exception& e) {
        // Wrongly typed server-level keys (the JSON library's type errors) and
        // anything else the reading raises fail the job, never the worker.
        EX_LOG_DEBUG("parse_img_gen_request: %s", e.what());
        // The JSON library's own texts name its internals, not the request.
        const bool own_text = e.what()[0] != '\0' && dynamic_cast<const json::exception*>(&e) == nullptr;
        error = own_text ? invalid + ": " + e.what() : invalid;
        return false;
    }
}

// ---- capabilities -----------------------------------------------------------------------

bool runtime_supports_generation_mode(ServerRuntime* runtime, int mode) {
    std::unique_lock<std::mutex> lock(*runtime->ctx_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A generation or a model load holds the context: answer from what
        // the context could do when it was made instead of waiting for it.
        const bool loaded = runtime->get_ctx() != nullptr;
        const int modes = runtime->ctx_modes.load();
        if (mode == VX_MODE_IMG_GEN) {
            return loaded && (modes & ServerRuntime::k_image_mode) != 0;
        }
        if (mode == VX_MODE_VID_GEN) {
            return loaded && (modes & ServerRuntime::k_video_mode) != 0;
        }
        return true;
    }
    try {
        runtime->server->ensure_ctx();
    } catch (const std::exception& e) {
        EX_LOG_WARN("no generation context: %s", e.what());
        return false;
    }
    vx_ctx_t* ctx = runtime->ctx.get();
    if (mode == VX_MODE_IMG_GEN) {
        return ctx != nullptr && vx_ctx_supports_image_generation(ctx);
    }
    if (mode == VX_MODE_VID_GEN) {
        return ctx != nullptr && vx_ctx_supports_video_generation(ctx);
    }
    return true;
}

json make_sample_params_json(const VXSampleParams& params, const std::optional<std::vector<int32_t>>& skip_layers,
                             const std::optional<std::vector<float>>& custom_sigmas) {
    json slg = {
        {"layers", optional_json(skip_layers)},
        {"layer_start", optional_json(params.slg_layer_start)},
        {"layer_end", optional_json(params.slg_layer_end)},
        {"scale", optional_json(params.slg_scale)},
    };
    json guidance = {
        {"txt_cfg", optional_json(params.txt_cfg)},
        {"img_cfg", optional_json(params.img_cfg)},
        {"distilled_guidance", optional_json(params.distilled_guidance)},
        {"slg", std::move(slg)},
    };
    return {
        {"scheduler", optional_json(params.scheduler)},
        {"sample_method", optional_json(params.sample_method)},
        {"sample_steps", optional_json(params.sample_steps)},
        {"custom_sigmas", optional_json(custom_sigmas)},
        {"eta", optional_json(params.eta)},
        {"shifted_timestep", optional_json(params.shifted_timestep)},
        {"flow_shift", optional_json(params.flow_shift)},
        {"guidance", std::move(guidance)},
    };
}

json make_hires_json(const VXGenerationParams& params) {
    return {
        {"enabled", optional_json(params.hires_enabled)},
        {"upscaler", optional_json(params.hires_upscaler)},
        {"scale", optional_json(params.hires_scale)},
        {"target_width", optional_json(params.hires_target_width)},
        {"target_height", optional_json(params.hires_target_height)},
        {"steps", optional_json(params.hires_steps)},
        {"denoising_strength", optional_json(params.hires_denoising_strength)},
        {"custom_sigmas", optional_json(params.hires_custom_sigmas)},
        {"upscale_tile_size", optional_json(params.hires_upscale_tile_size)},
    };
}

json make_vae_tiling_json(const VXTilingParams& params) {
    return {
        {"enabled", optional_json(params.enabled)},
        {"temporal_tiling", optional_json(params.temporal_tiling)},
        {"tile_size_w", optional_json(params.tile_size_w)},
        {"tile_size_h", optional_json(params.tile_size_h)},
        {"target_overlap", optional_json(params.target_overlap)},
        {"rel_size_w", optional_json(params.rel_size_w)},
        {"rel_size_h", optional_json(params.rel_size_h)},
        {"extra_tiling_args", params.extra_tiling_args ? params.extra_tiling_args : ""},
    };
}

namespace {

// The keys every mode's default request shares.
void add_common_defaults(json& d, const VXGenerationParams& p) {
    d["prompt"]             = p.prompt;
    d["negative_prompt"]    = p.negative_prompt;
    d["clip_skip"]          = optional_json(p.clip_skip);
    d["width"]              = optional_json(p.width);
    d["height"]             = optional_json(p.height);
    d["strength"]           = optional_json(p.strength);
    d["seed"]               = optional_json(p.seed);
    d["ref_image_args"]     = p.ref_image_args;
    d["image_preprocess"]   = p.image_preprocess;
    d["sample_params"]      = make_sample_params_json(p.sample_params, p.skip_layers, p.custom_sigmas);
    d["hires"]              = make_hires_json(p);
    d["cache_mode"]         = p.cache_mode;
    d["cache_option"]       = p.cache_option;
    d["scm_mask"]           = p.scm_mask;
    d["scm_policy_dynamic"] = optional_json(p.scm_policy_dynamic);
    d["output_compression"] = 100;
}

json img_gen_defaults(const VXGenerationParams& p) {
    json d = json::object();
    add_common_defaults(d, p);
    d["batch_count"]         = optional_json(p.batch_count);
    d["qwen_image_layers"]   = optional_json(p.qwen_image_layers);
    d["increase_ref_index"]  = p.increase_ref_index;
    d["control_strength"]    = optional_json(p.control_strength);
    d["control_type"]        = optional_json(p.control_type);
    d["ip_adapter_strength"] = optional_json(p.ip_adapter_strength);
    VXTilingParams tiling    = p.vae_tiling_params;
    tiling.extra_tiling_args = p.extra_tiling_args.empty() ? nullptr : p.extra_tiling_args.c_str();
    d["vae_tiling_params"]   = make_vae_tiling_json(tiling);
    d["output_format"]       = supported_img_output_formats().empty() ? "png" : supported_img_output_formats()[0];
    return d;
}

json vid_gen_defaults(const VXGenerationParams& p) {
    json d = json::object();
    add_common_defaults(d, p);
    d["video_frames"]  = optional_json(p.video_frames);
    d["fps"]           = optional_json(p.fps);
    d["moe_boundary"]  = optional_json(p.moe_boundary);
    d["vace_strength"] = optional_json(p.vace_strength);
    d["high_noise_sample_params"] =
        make_sample_params_json(p.high_noise_sample_params, p.high_noise_skip_layers, std::nullopt);
    VXTilingParams tiling    = p.vae_tiling_params;
    tiling.extra_tiling_args = p.extra_tiling_args.empty() ? nullptr : p.extra_tiling_args.c_str();
    d["vae_tiling_params"]   = make_vae_tiling_json(tiling);
    d["output_format"]       = supported_vid_output_formats().empty() ? "avi" : supported_vid_output_formats()[0];
    return d;
}

} // namespace

json make_capabilities_json(ServerRuntime* runtime) {
    refresh_lora_cache(runtime);
    refresh_upscaler_cache(runtime);
    const bool images = runtime_supports_generation_mode(runtime, VX_MODE_IMG_GEN);
    const bool videos = runtime_supports_generation_mode(runtime, VX_MODE_VID_GEN);

    json samplers = json::array();
    for (const std::string& name : example_options::sample_methods) {
        samplers.push_back(name);
    }
    json schedulers = json::array();
    for (const std::string& name : example_options::schedulers) {
        schedulers.push_back(name);
        if (name == "discrete") {
            schedulers.push_back("normal");
        }
    }

    json loras = json::array();
    {
        std::lock_guard<std::mutex> lock(*runtime->lora_cache_mutex);
        for (const LoraEntry& entry : *runtime->lora_cache) {
            loras.push_back({{"name", entry.name}, {"path", entry.path}, {"display_path", entry.display_path}});
        }
    }
    json upscalers = json::array();
    for (const char* name : {"None", "Lanczos", "Nearest", "Latent", "Latent (nearest)", "Latent (nearest-exact)",
                             "Latent (antialiased)", "Latent (bicubic)", "Latent (bicubic antialiased)"}) {
        upscalers.push_back({{"name", name}, {"model", false}, {"image_upscale", false}});
    }
    bool upscale = false;
    {
        std::lock_guard<std::mutex> lock(*runtime->upscaler_cache_mutex);
        for (const UpscalerEntry& entry : *runtime->upscaler_cache) {
            const bool image_upscale = entry.probed_scale > 0;
            upscale                  = upscale || image_upscale;
            upscalers.push_back({{"name", entry.name}, {"model", true}, {"image_upscale", image_upscale}});
        }
    }

    const json features = {{"cancel_generating", false}, {"cancel_queued", true}};
    json supported       = json::array();
    json defaults_by_mode = json::object(), formats_by_mode = json::object(), features_by_mode = json::object();
    json model;
    json models;
    std::string default_model;
    {
        // One consistent set of parameters: a reload or model switch rewrites
        // them under the exclusive lock.
        std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
        const VXGenerationParams& p = *runtime->gen_params;
        if (images) {
            supported.push_back("img_gen");
            defaults_by_mode["img_gen"] = img_gen_defaults(p);
            formats_by_mode["img_gen"]  = supported_img_output_formats();
            features_by_mode["img_gen"] = features;
        }
        if (videos) {
            supported.push_back("vid_gen");
            defaults_by_mode["vid_gen"] = vid_gen_defaults(p);
            formats_by_mode["vid_gen"]  = supported_vid_output_formats();
            features_by_mode["vid_gen"] = features;
        }
        const std::string path = !runtime->ctx_params->model_path.empty() ? runtime->ctx_params->model_path
                                                                          : runtime->ctx_params->diffusion_model_path;
        const std::filesystem::path file(path);
        model = {{"path", path}, {"name", file.filename().string()}, {"stem", file.stem().string()}};
        models        = runtime->server->configured_models_json();
        default_model = runtime->server->default_model_name();
    }
    const std::string current = images ? "img_gen" : videos ? "vid_gen" : "";

    uint64_t max_queue = 0;
    {
        std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
        max_queue = static_cast<uint64_t>(std::max(runtime->svr_params->max_pending_jobs, 1));
    }
    json doc = json::object();
    doc["current_mode"]           = current;
    doc["default_model"]          = default_model;
    doc["defaults"]               = current.empty() ? json::object() : defaults_by_mode[current];
    doc["defaults_by_mode"]       = std::move(defaults_by_mode);
    doc["features"]               = features;
    doc["features_by_mode"]       = std::move(features_by_mode);
    doc["limits"]                 = {{"min_width", k_listed_min_side},  {"max_width", k_listed_max_side},
                                     {"min_height", k_listed_min_side}, {"max_height", k_listed_max_side},
                                     {"max_batch_count", 8},    {"max_queue_size", max_queue},
                                     {"max_upscale_width", 8192}, {"max_upscale_height", 8192}};
    doc["loras"]                  = std::move(loras);
    doc["model"]                  = std::move(model);
    doc["models"]                 = std::move(models);
    doc["output_formats"]         = current.empty() ? json::array() : formats_by_mode[current];
    doc["output_formats_by_mode"] = std::move(formats_by_mode);
    doc["preview_modes"]          = {"none", "proj", "tae", "vae"};
    doc["samplers"]               = std::move(samplers);
    doc["schedulers"]             = std::move(schedulers);
    doc["supported_modes"]        = std::move(supported);
    doc["upscale"]                = upscale;
    doc["upscalers"]              = std::move(upscalers);
    return doc;
}

// ---- routes ---------------------------------------------------------------------------

size_t max_request_body_bytes(ServerRuntime* runtime) {
    std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
    const int64_t mb = runtime->svr_params->max_request_mb;
    return mb > 0 ? static_cast<size_t>(mb) << 20 : 0;
}

namespace {

// What one parsed JSON value costs beyond its text, about: the value and
// its place in the array or object holding it.
constexpr uint64_t k_json_node_bytes = 64;

size_t max_request_elements(ServerRuntime* runtime) {
    std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
    return static_cast<size_t>(std::max(runtime->svr_params->max_request_elements, 1));
}

int body_timeout_seconds(ServerRuntime* runtime) {
    std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
    return runtime->svr_params->body_timeout_seconds;
}

// A refusal that ends the connection: the rest of the body is not read.
void refuse_and_close(httplib::Response& res, int status, const json& body) {
    set_json_response(res, status, body);
    res.set_header("Connection", "close");
}

// Bodies up to this size are read and judged (an empty or invalid document
// answers 400) before a full queue or a reserve connection refuses them.
constexpr uint64_t k_judged_body_bytes = 16 << 10;
// A body counts against the pending bound as it arrives, this much ahead of
// what has come: one that is announced and never sent holds next to nothing.
constexpr uint64_t k_reserve_step = 64 << 10;

// Reads the body of an image request within the server's bounds: its size
// (an announced length past it is refused unread), its time, and the bytes
// the pending jobs and other bodies in flight hold (`receiving` counts this
// one). False when the request has been answered; then nothing of the body
// is kept. A shutdown drops the body at its next bytes.
bool read_img_gen_body(ServerRuntime* runtime, const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& content_reader, ReceivingBytes& receiving, std::string& body) {
    const size_t limit = max_request_body_bytes(runtime);
    const int timeout = body_timeout_seconds(runtime);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    const json too_large_answer = {{"error", "request body too large"},
                                   {"message", "the body exceeds " + std::to_string(limit >> 20) + " MiB"}};
    // The announced length (the HTTP layer refused a malformed one).
    const bool announced = req.has_header("Content-Length");
    const uint64_t length = announced ? std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) : 0;
    if (announced && length > limit) {
        refuse_and_close(res, 413, too_large_answer);
        return false;
    }
    if (announced && length == 0) {
        set_json_response(res, 400, {{"error", "empty body"}});
        return false;
    }
    // A reserve connection reads a body only as far as it can be judged at
    // once; a larger one (or one of no announced length) is refused unread.
    if (ConnectionPool::serving_reserve() && (!announced || length > k_judged_body_bytes)) {
        answer_too_many_connections(res);
        return false;
    }
    // A body that would pass the bound with what is held now is refused
    // before any of it is kept: a client that waits for "100 Continue" is
    // answered at once and sends none of it; from another one the body is
    // read and dropped, so that it sees the answer rather than a connection
    // reset under its upload.
    json queue_full_answer;
    const int queue_full_status = async_add_status_http(AsyncAddStatus::queue_full, &queue_full_answer);
    bool queue_full = announced && !receiving.fits(length, length > k_judged_body_bytes);
    std::string expect = req.get_header_value("Expect");
    std::transform(expect.begin(), expect.end(), expect.begin(), [](unsigned char c) { return std::tolower(c); });
    if (queue_full && expect.find("100-continue") != std::string::npos) {
        refuse_and_close(res, queue_full_status, queue_full_answer);
        return false;
    }
    if (!queue_full) {
        body.reserve(length);
    }
    uint64_t received = 0;
    uint64_t reserved = 0;
    bool too_large = false;
    bool too_slow = false;
    bool stopping = false;
    const bool complete = content_reader([&](const char* data, size_t bytes) {
        if (received + bytes > limit) {
            too_large = true;
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            too_slow = true;
            return false;
        }
        if (server_shutdown_begun()) {
            stopping = true;
            return false;
        }
        received += bytes;
        if (!queue_full && received > reserved) {
            // What has come and a step more (an announced body never more
            // than its length); a growing text's room as well.
            uint64_t wanted = received + k_reserve_step;
            wanted = announced ? std::min(wanted, length) : std::max<uint64_t>(wanted, body.capacity());
            if (receiving.reserve(wanted, received > k_judged_body_bytes)) {
                reserved = wanted;
            } else {
                queue_full = true;
                std::string().swap(body);
            }
        }
        if (!queue_full) {
            body.append(data, bytes);
        }
        return true;
    });
    if (too_large || too_slow || stopping || !complete || queue_full) {
        std::string().swap(body);
    }
    if (too_large) {
        refuse_and_close(res, 413, too_large_answer);
    } else if (too_slow) {
        refuse_and_close(res, 408,
                         {{"error", "request timeout"},
                          {"message", "the body did not arrive within " + std::to_string(timeout) + " s"}});
    } else if (stopping) {
        json answer;
        refuse_and_close(res, async_add_status_http(AsyncAddStatus::stopping, &answer), answer);
    } else if (!complete) {
        // Fewer bytes than announced (the client stopped sending or closed
        // its side): nothing of it is queued.
        refuse_and_close(res, 400,
                         {{"error", "incomplete body"}, {"message", "the body ended before its announced length"}});
    } else if (queue_full) {
        set_json_response(res, queue_full_status, queue_full_answer);
    } else if (body.empty()) {
        set_json_response(res, 400, {{"error", "empty body"}});
    } else {
        return true;
    }
    return false;
}

void answer_img_gen(ServerRuntime* runtime, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& content_reader) {
    try {
        // A request is one JSON document; a form upload is not read at all.
        if (req.is_multipart_form_data()) {
            refuse_and_close(res, 415,
                             {{"error", "unsupported media type"},
                              {"message", "the body must be a JSON document, not multipart form data"}});
            return;
        }
        // The client names its job: a request without the id header is
        // refused before its body is read.
        const std::string request_id = req_id(req);
        // The body is read here, so that an oversized one is refused without
        // being held in memory, and a slow one within its time.
        ReceivingBytes receiving(*runtime->job_manager);
        std::string body;
        if (!read_img_gen_body(runtime, req, res, content_reader, receiving, body)) {
            return;
        }
        const bool large_body = body.size() >= (size_t(8) << 20);
        RequestJsonBounds bounds;
        bounds.max_elements = max_request_elements(runtime);
        json parsed;
        size_t elements = 0;
        std::string parse_error;
        RequestJsonStatus parse = RequestJsonStatus::ok;
        const uint64_t text_bytes = body.size();
        {
            // While a body is parsed its text and its document are held at
            // once, and the pending bound counts the text alone: bodies past
            // the judged size are parsed one at a time, so that beyond the
            // bound there is one document in the making at most.
            static std::mutex one_at_a_time;
            std::unique_lock<std::mutex> parsing(one_at_a_time, std::defer_lock);
            if (body.size() > k_judged_body_bytes) {
                parsing.lock();
            }
            parse = parse_request_json(body, bounds, parsed, elements, parse_error);
            std::string().swap(body);
        }
        if (parse != RequestJsonStatus::ok && large_body) {
            give_back_memory();
        }
        switch (parse) {
            case RequestJsonStatus::ok:
                break;
            case RequestJsonStatus::too_deep:
                set_json_response(res, 400,
                                  {{"error", "invalid json"},
                                   {"message", "nested deeper than " + std::to_string(bounds.max_depth) + " levels"}});
                return;
            case RequestJsonStatus::too_many_elements:
                set_json_response(res, 413,
                                  {{"error", "request body too large"},
                                   {"message", "the body holds more than " + std::to_string(bounds.max_elements) +
                                                   " JSON values (max-request-elements)"}});
                return;
            case RequestJsonStatus::invalid:
                // The parser's line, column and reason, without the tag that
                // names the JSON library's exception class.
                if (parse_error.compare(0, 16, "[json.exception.") == 0 && parse_error.find("] ") != std::string::npos) {
                    parse_error.erase(0, parse_error.find("] ") + 2);
                }
                set_json_response(res, 400, {{"error", "invalid json"}, {"message", parse_error}});
                return;
        }
        // Images beyond the request limits are refused before the job is
        // queued; nothing is decoded here but their base64 and headers, and
        // the job decodes their pixels from what was read here.
        RequestImageLimits image_limits;
        {
            std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
            image_limits = runtime->svr_params->request_image_limits();
        }
        ImgGenJobRequest request;
        std::string too_much;
        if (!request.images.read(parsed, image_limits, too_much)) {
            set_json_response(res, 400, {{"error", "too many input images"}, {"message", too_much}});
            return;
        }
        // On a reserve connection a request found valid so far (its id as
        // well) is refused for the load, and no job is queued.
        if (ConnectionPool::serving_reserve()) {
            const AsyncAddStatus id_status = job_id_status(request_id);
            if (id_status != AsyncAddStatus::added) {
                json answer;
                set_json_response(res, async_add_status_http(id_status, &answer), answer);
            } else {
                answer_too_many_connections(res);
            }
            return;
        }
        request.request_id = request_id;
        request.peer       = req.remote_addr;
        // The job holds the document, parsed once; the worker reads it.
        request.body       = std::move(parsed);
        request.body_bytes = text_bytes + elements * k_json_node_bytes;
        AsyncAddStatus added = AsyncAddStatus::added;
        std::shared_ptr<AsyncGenerationJob> job = async_add_job(runtime, std::move(request), &added, &receiving);
        if (!job) {
            json answer;
            const int status = async_add_status_http(added, &answer);
            set_json_response(res, status, answer);
            return;
        }
        json answer;
        {
            std::lock_guard<std::mutex> lock(runtime->job_manager->mutex);
            answer = {{"id", job->id},
                      {"kind", async_job_kind_name(job->kind)},
                      {"status", async_job_status_name(job->status)},
                      {"created", job->created_ms},
                      {"poll_url", "/veltrix/v1/jobs/" + job->id}};
        }
        set_json_response(res, 202, answer);
    } catch (const MissingRequestId& e) {
        // The client names its job: a request without the id header is the
        // client's fault, not the server's.
        set_json_response(res, 400, {{"error", "missing request id"}, {"message", e.what()}});
    } catch (const std::exception& e) {
        set_json_response(res, 500, {{"error", "server_error"}, {"message", e.what()}});
    }
}

// GET on a job: its document, or 410 / 404, under the manager's mutex.
void answer_job_status(ServerRuntime* runtime, const std::string& id, httplib::Response& res) {
    AsyncJobManager& manager = *runtime->job_manager;
    std::unique_lock<std::mutex> lock(manager.mutex);
    purge_expired_jobs(manager);
    const auto it = manager.jobs.find(id);
    if (it == manager.jobs.end()) {
        const bool expired = manager.answers_expired(id);
        set_json_response(res, expired ? 410 : 404, {{"error", expired ? "job expired" : "job not found"}});
        return;
    }
    answer_job_document(manager, it->second, lock, res);
}

} // namespace

void register_veltrix_api_endpoints(httplib::Server& server, ServerRuntime* runtime) {
    server.Get("/veltrix/v1/capabilities", [runtime](const httplib::Request&, httplib::Response& res) {
        set_json_response(res, 200, make_capabilities_json(runtime));
    });
    server.Get(R"(/veltrix/v1/jobs/([A-Za-z0-9_\.\-]+))", [runtime](const httplib::Request& req,
                                                                   httplib::Response& res) {
        answer_job_status(runtime, req.matches[1].str(), res);
    });
    server.Post("/veltrix/v1/img_gen", [runtime](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& content_reader) {
        answer_img_gen(runtime, req, res, content_reader);
    });
    // The cancel route takes no body: it answers without reading one, and
    // the HTTP layer drops what a client sends within the header timeout.
    server.Post(R"(/veltrix/v1/jobs/([A-Za-z0-9_\.\-]+)/cancel)",
                [runtime](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
                    runtime->server->do_cancel(req.matches[1].str(), res);
                });
}
