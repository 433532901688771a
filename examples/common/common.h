// Front-end parameters shared by the server: command-line option tables and
// their parser, the front-end logger and the parameter records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media_io_decode.h"
#include "resource_owners.h"
#include "veltrix.h"

#if defined(__GNUC__)
#define EX_PRINTF_FMT(f, a) __attribute__((format(printf, f, a)))
#else
#define EX_PRINTF_FMT(f, a)
#endif

// ---- logging ------------------------------------------------------------------------
// Levels are those of vx_log_level_t: 0 debug, 1 verbose, 2 info, 3 warn, 4 error.

// Sink of finished lines: (level, line, minimum console level, colour flag).
using ExampleLogFn = std::function<void(int level, const std::string& line, int min_level, bool color)>;

// The log file: a copy of what the console shows. Lines are written under a
// lock, so the file may be opened, replaced or closed while other threads
// log. A new file is created readable by its owner only (0600), and an
// existing one is narrowed to that. Once the file holds `max_bytes` (0: no
// bound) it is renamed to "<path>.1", replacing an older one, and a new file
// is started. When it cannot be renamed it is emptied instead (when that
// fails too, or no new file can be made, nothing more is written to it),
// and the console says so once.
class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens `path` for appending and makes it the file lines go to, closing
    // the one before; an open file of the same path only takes the new bound.
    // False with the reason when it cannot be opened: the file before stays.
    bool open(const std::string& path, uint64_t max_bytes, std::string* error = nullptr);
    void close();
    // The open file's path; empty when none is open.
    std::string path() const;
    // Appends the text (and rotates first when it would pass the bound).
    void write(const std::string& text);

private:
    void rotate_locked();
    void say_once_locked(const std::string& what);

    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string path_;
    uint64_t max_bytes_ = 0;
    uint64_t size_      = 0;
    bool said_          = false; // a failed rotation was reported on the console
};

// Process-wide logger state; set while the options are read, before other
// threads start. Level and colour are atomic: a configuration reload rewrites
// them while other threads log.
extern std::atomic<int> log_level;  // minimum level shown on the console and in the file (info)
extern ExampleLogFn log_fn;         // where every line goes (log_print)
extern std::atomic<bool> log_color; // colour the console level tag
extern LogFile log_file;            // receives what the console shows when open

// Formats the message (cut at 4096 characters), drops its trailing line
// breaks, appends " --- <file name>:<line>\n" and hands it to log_fn.
void example_log_printf(int level, const char* file, int line, const char* format, ...) EX_PRINTF_FMT(4, 5);

// The default sink: lines at or above min_level, with their control
// characters escaped (log_escape) but for one final line break, go with a
// level tag to the console (errors on stderr, the rest on stdout) and,
// untinted, to log_file.
void log_print(int level, const std::string& line, int min_level, bool color);

// The text with every control character written as an escape: \n, \r,
// and \xNN for the others (ESC, DEL, the C1 range); tabs stay. Request
// texts cannot start a line of their own in the log nor drive a terminal.
std::string log_escape(const std::string& text);

// File-name part of a path ('/' first, else '\\').
std::string vx_basename(const std::string& path);
const char* log_level_name(int level);
// Exactly "debug", "verbose", "info", "warn" or "error"; false otherwise.
bool parse_log_level(const std::string& text, int& level);
// "veltrix version <version>, commit <commit id>" (no line break).
std::string version_string();

#define EX_LOG_DEBUG(...) example_log_printf(VX_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define EX_LOG_VERBOSE(...) example_log_printf(VX_LOG_VERBOSE, __FILE__, __LINE__, __VA_ARGS__)
#define EX_LOG_INFO(...) example_log_printf(VX_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define EX_LOG_WARN(...) example_log_printf(VX_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define EX_LOG_ERROR(...) example_log_printf(VX_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)

// While it lives, keeps the first error line logged on the calling thread
// (the message without its source tag): the reason a reader that fails with
// a general message ("invalid generation parameters") gives after it.
class LogErrorCapture {
public:
    LogErrorCapture();
    ~LogErrorCapture();
    LogErrorCapture(const LogErrorCapture&)            = delete;
    LogErrorCapture& operator=(const LogErrorCapture&) = delete;
    const std::string& cause() const { return cause_; }
    // `message`, then ": " and the cause unless there is none or the cause
    // already begins with the message.
    std::string explain(const std::string& message) const;
    static void record(const std::string& message);

private:
    LogErrorCapture* outer_;
    std::string cause_;
};

// ---- command-line option tables -------------------------------------------------------
// Each row binds an option's names and help text to a member of a parameter
// record. Value rows set exactly one of target and optional_target; an
// optional target becomes set when the option is given.

struct StringOption {
    std::string short_name;
    std::string long_name;
    std::string desc;
    // 0 replaces an earlier value; 1..255 is put between a non-empty earlier
    // value and the new one; anything else appends the new value directly.
    int32_t append_separator = 0;
    std::string* target = nullptr;
    std::optional<std::string>* optional_target = nullptr;
};

struct IntOption {
    std::string short_name;
    std::string long_name;
    std::string desc;
    int32_t* target = nullptr;
    std::optional<int32_t>* optional_target = nullptr;
};

struct FloatOption {
    std::string short_name;
    std::string long_name;
    std::string desc;
    float* target = nullptr;
    std::optional<float>* optional_target = nullptr;
};

struct BoolOption {
    std::string short_name;
    std::string long_name;
    std::string desc;
    bool store_value = true;
    bool* target = nullptr;
    std::optional<bool>* optional_target = nullptr;
};

// (argc, argv, index of the option, ok written back) -> number of further
// arguments consumed, negative on failure.
using ManualCallback = std::function<int32_t(int32_t argc, const char* const* argv, int32_t index, bool& ok)>;

struct ManualOption {
    std::string short_name;
    std::string long_name;
    std::string desc;
    ManualCallback cb;
};

struct ManualFunction {
    // Wraps fn(argc, argv, index) -> consumed count (negative on failure)
    // into a callback that also writes ok = (result >= 0).
    template <typename Fn>
    static ManualCallback make_function(Fn fn) {
        return [fn](int32_t argc, const char* const* argv, int32_t index, bool& ok) -> int32_t {
            const int32_t result = fn(argc, argv, index);
            ok = result >= 0;
            return result;
        };
    }
};

struct ArgOptions {
    std::vector<StringOption> string_options;
    std::vector<IntOption> int_options;
    std::vector<FloatOption> float_options;
    std::vector<BoolOption> bool_options;
    std::vector<ManualOption> manual_options;

    // Two-column help text on standard output.
    void print() const;
    static std::string wrap_text(const std::string& text, size_t width, size_t indent);
};

// Walks argv from index 1 against the tables in list order; true when every
// argument was consumed. Errors are logged; a number that does not convert
// leaves as std::invalid_argument or std::out_of_range.
bool parse_options(int argc, const char* const* argv, const std::vector<ArgOptions>& options_list);

std::string argv_to_utf8(int index, const char* const* argv);

// Building blocks of function options: 1 (one argument consumed) or -1.
int32_t parse_on_off_arg(int argc, const char* const* argv, int index, const char* name, std::optional<bool>& target);
int32_t parse_scale_override(int argc, const char* const* argv, int index, std::optional<float>& target);

// Appends "--log-level" and "-v"/"--verbose", bound to level.
void add_log_options(ArgOptions& options, int& level);

// ---- run modes ------------------------------------------------------------------------------
// What the program is asked to do; the validators check the records for it.
enum VXMode {
    VX_MODE_IMG_GEN,
    VX_MODE_ADETAILER,
    VX_MODE_VID_GEN,
    VX_MODE_CONVERT,
    VX_MODE_UPSCALE,
    VX_MODE_METADATA,
    VX_MODE_VID_UPSCALE,
    VX_MODE_COUNT,
};

// Names of the modes, in enumeration order ("img_gen" ... "vid_upscale").
extern const char* const modes_str[VX_MODE_COUNT];

// ---- context parameters -------------------------------------------------------------------
// Everything needed to create a generation context. Optional values left
// unset fall back to the library's defaults.
struct VXContextParams {
    std::optional<int32_t> n_threads;
    std::optional<int32_t> conditioning_cache_size;
    std::optional<int32_t> ipa_cache_size;

    std::string model_path;
    std::string clip_l_path;
    std::string clip_g_path;
    std::string clip_vision_path;
    std::string t5xxl_path;
    std::string llm_path;
    std::string llm_vision_path;
    std::string tokenizer;
    std::string diffusion_model_path;
    std::string high_noise_diffusion_model_path;
    std::string uncond_diffusion_model_path;
    std::string embeddings_connectors_path;
    std::string vae_path;
    std::optional<std::string> vae_format;
    std::string audio_vae_path;
    std::string audio_encoder_path;
    std::string taesd_path;
    std::string esrgan_path;
    std::string control_net_path;
    std::string ip_adapter_path;
    std::string motion_module_path;
    std::string embedding_dir;
    std::string photo_maker_path;
    std::string pulid_weights_path;

    vx_type_t wtype = VX_TYPE_COUNT; // none chosen: weights keep their stored types
    std::string tensor_type_rules;
    std::string lora_model_dir = ".";
    std::string hires_upscalers_dir;

    std::map<std::string, std::string> embedding_map;
    std::vector<vx_embedding_t> embedding_entries; // points into embedding_map

    std::optional<std::string> rng_type;
    std::optional<std::string> sampler_rng_type;
    bool offload_params_to_cpu = false;
    std::optional<std::string> max_vram;
    std::optional<bool> disable_prefetch;
    std::optional<bool> disable_segmented_compute;
    std::optional<bool> eager_load;
    std::optional<bool> batched_cfg;
    std::optional<std::string> backend;
    std::optional<std::string> params_backend;
    std::optional<std::string> split_mode;
    std::optional<std::string> model_args;
    std::optional<bool> auto_fit;
    std::optional<std::string> rpc_servers;
    bool list_devices = false;
    std::string runtime_backend_assignment;
    std::string params_backend_assignment;
    std::optional<bool> enable_mmap;
    bool control_net_cpu = false;
    bool clip_on_cpu     = false;
    bool vae_on_cpu      = false;
    std::optional<std::string> flash_attn_mode;
    std::optional<std::string> conv_direct_mode;
    std::optional<bool> sage_attn;
    std::optional<bool> diffusion_conv_direct;
    std::optional<bool> vae_conv_direct;
    std::optional<bool> taesd_preview_only;
    std::optional<std::string> prediction;
    std::optional<std::string> lora_apply_mode;
    std::optional<bool> force_sdxl_vae_conv_scale;
    std::optional<float> linear_scale;
    std::optional<float> attn_scale;

    // The option table bound to this record; it must not outlive the record
    // nor be used after the record has moved.
    ArgOptions get_options();

    // Fills runtime_backend_assignment and params_backend_assignment from
    // backend, params_backend and the legacy placement flags.
    void prepare_backend_assignments();
    // A context option object holding this record's settings (caller frees it
    // with vx_opt_free); null when a value is refused, the reason then being
    // the library's last error. Rebuilds the derived fields first.
    vx_opt* to_context_opt();

    // Adds the embeddings of embedding_dir (one level; .gguf, .safetensors,
    // .pt, .ckpt) to embedding_map under their file stems. A folder that
    // exists but cannot be listed throws the file-system error.
    void build_embedding_map();
    // Builds the embedding map; always true.
    bool resolve(VXMode mode);
    // Checks the model paths the mode needs, then lets the library's option
    // table check every value by building (and freeing) a context option
    // object. Errors are logged.
    bool validate(VXMode mode);
    bool resolve_and_validate(VXMode mode);
    // Registers rpc_servers, then prints one "name<TAB>description" line per
    // compute device on standard output; false (nothing printed) when a
    // server cannot be registered.
    bool print_devices() const;
    // Multi-line dump of the settings for the log.
    std::string to_string() const;
};

// ---- generation parameters ---------------------------------------------------------------
// Nearly every setting is optional: a field no source has set stays unset and
// the library's own default applies.

// Sampling and guidance of one pass.
struct VXSampleParams {
    std::optional<float> txt_cfg;
    std::optional<float> img_cfg;
    std::optional<float> distilled_guidance;
    std::optional<float> slg_layer_start;
    std::optional<float> slg_layer_end;
    std::optional<float> slg_scale;
    std::optional<std::string> scheduler;
    std::optional<std::string> sample_method;
    std::optional<int32_t> sample_steps;
    std::optional<float> eta;
    std::optional<int32_t> shifted_timestep;
    std::optional<float> flow_shift;
};

// Resolved step-cache settings (option keys "cache." + field name).
struct VXCacheParams {
    std::optional<std::string> mode;
    std::optional<float> reuse_threshold;
    std::optional<float> start_percent;
    std::optional<float> end_percent;
    std::optional<float> error_decay_rate;
    std::optional<bool> use_relative_threshold;
    std::optional<bool> reset_error_on_compute;
    std::optional<int32_t> fn_compute_blocks;
    std::optional<int32_t> bn_compute_blocks;
    std::optional<float> residual_diff_threshold;
    std::optional<int32_t> max_warmup_steps;
    std::optional<int32_t> max_cached_steps;
    std::optional<int32_t> max_continuous_cached_steps;
    std::optional<int32_t> taylorseer_n_derivatives;
    std::optional<int32_t> taylorseer_skip_interval;
    const char* scm_mask = nullptr; // the record's scm_mask text; null when empty
    std::optional<bool> scm_policy_dynamic;
    std::optional<float> spectrum_w;
    std::optional<int32_t> spectrum_m;
    std::optional<float> spectrum_lam;
    std::optional<int32_t> spectrum_window_size;
    std::optional<float> spectrum_flex_window;
    std::optional<int32_t> spectrum_warmup_steps;
    std::optional<float> spectrum_stop_percent;
};

// Autoencoder tiling (option keys "vae_tiling." + field name).
struct VXTilingParams {
    std::optional<bool> enabled;
    std::optional<bool> temporal_tiling;
    std::optional<int32_t> tile_size_w; // pixels
    std::optional<int32_t> tile_size_h;
    std::optional<float> target_overlap; // fraction of the tile
    // At most 1: a fraction of the dimension; above 1: a target tile count.
    std::optional<float> rel_size_w;
    std::optional<float> rel_size_h;
    const char* extra_tiling_args = nullptr; // the record's extra_tiling_args text; null when empty
};

// The fields of one generation request; VXGenerationParams adds the
// operations.
struct VXGenerationFields {
    // Prompts and detailer texts.
    std::string prompt;
    std::string negative_prompt;
    std::string ad_model_path;
    std::string ad_prompt;
    std::string ad_negative_prompt;
    std::string extra_ad_args;

    // Image and run settings.
    std::optional<int32_t> clip_skip;
    std::optional<int32_t> width;
    std::optional<int32_t> height;
    std::optional<int32_t> batch_count;
    std::optional<int32_t> qwen_image_layers;
    std::optional<int64_t> seed; // unset or negative: random
    std::optional<float> strength;
    std::optional<float> control_strength;
    std::optional<float> ip_adapter_strength;
    bool increase_ref_index   = false;
    bool embed_image_metadata = true;

    // Media given as file paths (command line only).
    std::string init_image_path;
    std::string end_image_path;
    std::string mask_image_path;
    std::string control_image_path;
    std::optional<std::string> control_type;
    std::string ip_adapter_image_path;
    std::vector<std::string> ref_image_paths;
    std::vector<std::string> ref_video_paths;
    std::vector<std::string> ref_video_audio_paths;
    std::vector<std::string> ref_audio_paths; // standalone reference and driving audio
    std::string control_video_path;

    // Sampling.
    VXSampleParams sample_params;
    VXSampleParams high_noise_sample_params;
    std::string extra_sample_args;
    std::string high_noise_extra_sample_args;
    std::optional<std::vector<int32_t>> skip_layers;
    std::optional<std::vector<int32_t>> high_noise_skip_layers;
    std::optional<std::vector<float>> custom_sigmas;

    // Step cache.
    std::string cache_mode;
    std::string cache_option;
    std::string scm_mask;
    std::optional<bool> scm_policy_dynamic;
    VXCacheParams cache; // resolved from the four texts above

    // Video.
    std::optional<float> moe_boundary;
    std::optional<int32_t> video_frames;
    std::optional<int32_t> fps;
    std::optional<float> vace_strength;

    // Autoencoder tiling, references and identity.
    VXTilingParams vae_tiling_params;
    std::string extra_tiling_args;
    std::string ref_image_args;
    std::string image_preprocess;
    std::string pm_id_images_dir;
    std::string pm_id_embed_path;
    std::optional<float> pm_style_strength;
    std::string pulid_id_embedding_path;
    std::optional<float> pulid_id_weight;

    // Upscaling and seamless output.
    int32_t upscale_repeats = 1;
    std::optional<int32_t> upscale_tile_size;
    bool circular = false; // both axes; overrides the two below
    std::optional<bool> circular_x;
    std::optional<bool> circular_y;

    // Hires fix.
    std::optional<bool> hires_enabled;
    std::optional<std::string> hires_upscaler;
    std::string hires_model_path;
    std::optional<float> hires_scale;
    std::optional<int32_t> hires_target_width;
    std::optional<int32_t> hires_target_height;
    std::optional<int32_t> hires_steps;
    std::optional<float> hires_denoising_strength;
    std::optional<int32_t> hires_upscale_tile_size;
    std::optional<std::vector<float>> hires_custom_sigmas;

    // LoRA and derived values.
    std::map<std::string, float> loras;
    std::map<std::string, float> high_noise_loras;
    std::string prompt_with_lora_tags;
    std::vector<vx_lora_t> lora_entries; // points into the two maps
    std::string hires_upscaler_name;

    // Decoded media (request JSON only); each record owns its pixels or samples.
    VXImageOwner init_image;
    VXImageOwner end_image;
    std::vector<VXImageOwner> ref_images;
    std::map<std::string, VXImageOwner> prompt_images; // by the id prompts name them with
    std::vector<std::vector<VXImageOwner>> ref_videos;  // the frames of each reference video
    std::vector<VXAudioOwner> ref_video_audios;         // sound of the reference video at the same index
    std::vector<VXAudioOwner> ref_audios;
    VXImageOwner mask_image;
    VXImageOwner control_image;
    VXImageOwner ip_adapter_image;
    std::vector<VXImageOwner> pm_id_images;
    std::vector<VXImageOwner> control_frames;

    // Views into the media above, rebuilt by the option builders before each
    // use; nothing else reads them.
    std::vector<VXImage> ref_image_views;
    std::vector<std::vector<VXImage>> ref_video_frame_views;
    std::vector<VXReferenceVideo> ref_video_views;
    std::vector<VXAudio> ref_audio_views;
    std::vector<VXImage> pm_id_image_views;
    std::vector<VXImage> control_frame_views;
};

class RequestImages;

// What the images of one request may hold: at most `max_images_per_list`
// images in each image list (reference images, control frames, prompt images,
// reference videos and the frames of each), and at most `max_pixels` pixels
// in all its images together, as their headers declare.
struct RequestImageLimits {
    size_t max_images_per_list = 64;
    uint64_t max_pixels        = uint64_t(64) << 20;
};

struct VXGenerationParams : VXGenerationFields {
    VXGenerationParams() = default;
    // Copies and moves are member by member; the borrowed text pointers of
    // cache and vae_tiling_params are made to point at the new record's own
    // texts, never at the source's.
    VXGenerationParams(const VXGenerationParams& other);
    VXGenerationParams(VXGenerationParams&& other) noexcept;
    VXGenerationParams& operator=(const VXGenerationParams& other);
    VXGenerationParams& operator=(VXGenerationParams&& other) noexcept;
    ~VXGenerationParams() = default;

    // Points cache.scm_mask and vae_tiling_params.extra_tiling_args at this
    // record's texts (null when a text is empty).
    void refresh_text_pointers();

    // The option table bound to this record; it must not outlive the record
    // nor be used after the record has moved.
    ArgOptions get_options();

    // An image-generation option object (with for_detailer a detailing one)
    // or a video-generation option object holding this record's settings;
    // the caller frees it with vx_opt_free. Null when a value is refused, the
    // reason then being the library's last error. Rebuild the derived fields
    // (LoRA entries, media views, text pointers) first.
    vx_opt* to_image_opt(bool for_detailer = false);
    vx_opt* to_video_opt();

    // Moves "<lora:NAME:MULTIPLIER>" tags of the prompt into loras (or, for a
    // NAME starting with "|high_noise|", high_noise_loras), resolved to files
    // under lora_model_dir (the name itself, else with .gguf, .safetensors,
    // .pt or .ckpt appended). Every tag leaves the prompt; false when a tag
    // named no file inside the folder (absolute names and ".." are refused).
    // An empty folder text changes nothing.
    bool extract_and_remove_lora(const std::string& lora_model_dir);
    // Resolves cache_mode, cache_option and scm_policy_dynamic into cache;
    // false after logging a bad mode or option.
    bool initialize_cache_params();

    // Completes the record: tiling-argument pointer, step cache, the server's
    // request limits (with server_request), hires upscaler id and model file,
    // and the prompt's LoRA tags (whose failure counts only with strict_lora).
    bool resolve(const std::string& lora_model_dir, const std::string& hires_upscalers_dir, bool server_request,
                 bool strict_lora);
    // Checks the record for the mode, last by letting the library's option
    // table check every value. Errors are logged.
    bool validate(VXMode mode);
    // resolve (strict LoRA tags only for the convert mode), then validate.
    bool resolve_and_validate(VXMode mode, const std::string& lora_model_dir, const std::string& hires_upscalers_dir,
                              bool server_request);

    bool width_and_height_are_set() const;
    // Sets each of width and height that is unset.
    void set_width_and_height_if_unset(int32_t w, int32_t h);
    // The set value, or 0.
    int32_t get_requested_width() const;
    int32_t get_requested_height() const;

    // Multi-line dump of the settings for the log.
    std::string to_string() const;

    // Request JSON (see the request JSON section below). `images`, when
    // given, holds the body's images as the route read them; those read from
    // the same text are not decoded from base64 again.
    bool from_json_str(const std::string& json_text,
                       const std::function<std::string(const std::string&)>& lora_resolver = {},
                       const RequestImageLimits& image_limits = {}, RequestImages* images = nullptr);
    // The same for a body already parsed.
    bool from_json(const nlohmann::json& body, const std::function<std::string(const std::string&)>& lora_resolver = {},
                   const RequestImageLimits& image_limits = {}, RequestImages* images = nullptr);
    bool parse_image_preprocess_json(const std::string& json_text);
};

// Finds `name` + one of `extensions` (in order) as a regular file in `dir`;
// `name` must be a bare model name (no path separator, no known extension).
// `kind` names the model in messages. False after logging otherwise.
bool resolve_model_file_from_dir(const std::string& dir, const std::string& name,
                                 const std::vector<std::string>& extensions, const char* kind, std::string& out_path);

// "[\"a\", \"b\"]"; "[]" for no element.
std::string vec_str_to_string(const std::vector<std::string>& values);
// "[1, 2, 3]"; floats in the stream's default form. For int32_t and float.
template <typename T>
std::string vec_to_string(const std::vector<T>& values);

// ---- option builder -----------------------------------------------------------------------
// Sets values on an option object one step at a time; the first refused value
// stops every later step and keeps its status (the reason stays in the
// library's last error). The builder frees an object it still holds.
struct VXOptBuilder {
    vx_opt* options = nullptr;
    int32_t status  = 0;

    // Takes over `created`; a null object gives status 6 (out of memory).
    explicit VXOptBuilder(vx_opt* created);
    VXOptBuilder(const VXOptBuilder&)            = delete;
    VXOptBuilder& operator=(const VXOptBuilder&) = delete;
    ~VXOptBuilder();

    // The object when every step succeeded (the caller then owns it); else it
    // is freed and null returned.
    vx_opt* finish();

    void set_bool(const char* key, bool value);
    void set_int(const char* key, int64_t value);
    void set_float(const char* key, double value);
    void set_string(const char* key, const std::string& value);
    // Optional values: set only when they hold one.
    void set_bool(const char* key, const std::optional<bool>& value);
    void set_int(const char* key, const std::optional<int32_t>& value);
    void set_int(const char* key, const std::optional<int64_t>& value);
    void set_float(const char* key, const std::optional<float>& value);
    void set_string(const char* key, const std::optional<std::string>& value);
    void set_ints(const char* key, const std::optional<std::vector<int32_t>>& values);

    // Nothing for an image without data.
    void set_image(const char* key, const VXImage& image);
    // One list (also an empty one); a conversion failure gives status 1.
    void set_images(const char* key, const VXImage* images, size_t count);
    void set_floats(const char* key, const std::optional<std::vector<float>>& values);
    void set_videos(const char* key, const VXReferenceVideo* videos, size_t count);
    void set_audios(const char* key, const VXAudio* audios, size_t count);
    void set_loras(const char* key, const std::vector<vx_lora_t>& loras);
    void set_embeddings(const char* key, const std::vector<vx_embedding_t>& embeddings);
};

// The settings of one sampling pass under `prefix` ("sample." or
// "high_noise_sample."); scheduler, flow shift, timestep shift and sigmas
// only under "sample.".
void set_sample_options(VXOptBuilder& builder, const std::string& prefix, const VXSampleParams& params,
                        const std::optional<std::vector<int32_t>>& skip_layers,
                        const std::optional<std::vector<float>>* custom_sigmas, const std::string& extra_args);
void set_cache_options(VXOptBuilder& builder, const VXCacheParams& cache);
void set_tiling_options(VXOptBuilder& builder, const VXTilingParams& tiling);

// Puts one assignment in front of a comma-separated assignment text.
void prepend_backend_assignment(std::string& assignments, const std::string& assignment);

namespace example_options {
extern const std::vector<std::string> sample_methods;
extern const std::vector<std::string> schedulers;
} // namespace example_options

// ---- request JSON ----------------------------------------------------------------------
#include <nlohmann/json_fwd.hpp>

// VXGenerationParams::from_json_str reads one request body over the record:
// only the keys present change their fields; unknown keys are ignored. Every
// failure is logged and returns false; the record may then hold part of the
// request and is meant to be discarded. The LoRA resolver maps the "path" of a
// "lora" entry to a file (empty text: unknown). A body whose images exceed
// the image limits fails before any image is decoded.
//
// Media arrive as base64 text, optionally behind a data-URL prefix (everything
// up to the first comma is dropped).

// The images of a request body, each decoded from base64 once: the route
// reads them to check the limits before the job is queued, and the job
// decodes their pixels from the bytes kept here. An image is known by its
// location in the body ("init_image", "ref_images/2", "ref_videos/1/0",
// "prompt_images/<id>") and the text it was read from.
class RequestImages {
public:
    // Reads the images of the body, keeping those already read from the same
    // text at the same place, and checks them against the limits before any
    // pixel is decoded: list lengths, and the pixels their headers declare
    // (an image whose header cannot be read counts none; decoding refuses it
    // later). False with the reason; what was held before then stays.
    bool read(const nlohmann::json& body, const RequestImageLimits& limits, std::string& error);

    // Decodes the pixels of the image at `location` whose text is `text`
    // (channels as load_image_from_memory) into the owner, replacing its
    // image; an image not read by `read` is decoded from the text. False (the
    // owner unchanged) when no image could be decoded.
    bool decode(const std::string& location, const std::string& text, int desired_channels,
                VXImageOwner& image) const;

    // Encoded bytes held.
    size_t byte_size() const;
    // Images decoded from base64 since this reader was made.
    size_t decoded() const { return decoded_; }

private:
    struct Entry {
        size_t text_size = 0;
        size_t text_hash = 0;
        std::vector<uint8_t> bytes;
        EncodedImageHeader header;
        bool header_read = false;
    };
    std::map<std::string, Entry> entries_;
    size_t decoded_ = 0;
};

// Standard base64 (RFC 4648). Decoding stops at the first '=' or at the first
// character outside the alphabet; a final group of k characters gives k - 1
// bytes. Never fails; the result may be empty.
std::vector<uint8_t> decode_base64_bytes(const std::string& text);

// Decodes an encoded image (channels and sizes as load_image_from_memory) into
// the owner, replacing its image; false (the owner unchanged) when no image
// could be decoded.
bool decode_base64_image(const std::string& text, int desired_channels, int desired_width, int desired_height,
                         VXImageOwner& image);

// The list readers of the media keys: absent key (or no object) changes
// nothing, null empties the list, an array replaces it element by element;
// false for any other value or the first element that does not decode (the
// elements decoded so far stay).
bool parse_image_array_json_field(const nlohmann::json& j, const char* key, int desired_channels,
                                  std::vector<VXImageOwner>& images, const RequestImages& read = {});
// Elements are base64 WAV files.
bool parse_audio_array_json_field(const nlohmann::json& j, const char* key, std::vector<VXAudioOwner>& audios);
// "ref_videos": each element a non-empty array of base64 frames.
bool parse_video_array_json_field(const nlohmann::json& j, std::vector<std::vector<VXImageOwner>>& videos,
                                  const RequestImages& read = {});

// The value readers of the request keys, one per field kind. Nothing happens
// when `j` is no object or lacks the key; null unsets the field (texts become
// empty, flags false, the plain integer 0); a value of the wrong type or out
// of range throws std::invalid_argument("<key>: invalid value type or range
// (expected <what the kind takes>, not <json_value_shown of the value>)").
void load_json_input(const nlohmann::json& j, const char* key, std::string& field);
void load_json_input(const nlohmann::json& j, const char* key, std::optional<std::string>& field);
void load_json_input(const nlohmann::json& j, const char* key, std::optional<int32_t>& field);
void load_json_input(const nlohmann::json& j, const char* key, int32_t& field);
void load_json_input(const nlohmann::json& j, const char* key, std::optional<int64_t>& field);
void load_json_input(const nlohmann::json& j, const char* key, std::optional<float>& field);
void load_json_input(const nlohmann::json& j, const char* key, bool& field);
void load_json_input(const nlohmann::json& j, const char* key, std::optional<bool>& field);
void load_json_input(const nlohmann::json& j, const char* key, std::optional<std::vector<float>>& field);
void load_json_input(const nlohmann::json& j, const char* key, std::optional<std::vector<int32_t>>& field);

// A refused request value as its refusal shows it: a number (or null) as
// written, else its JSON type ("a string", "a boolean", "an array", "an object").
std::string json_value_shown(const nlohmann::json& value);

// Most sampling steps a server request may ask for in any pass.
constexpr int32_t k_max_server_steps = 100;

// Deepest nesting of arrays and objects a request body may have. Reading a
// JSON value is iterative, but copying, comparing and writing one recurse, so
// bodies are checked before they are parsed.
constexpr size_t k_max_request_json_depth = 64;
// At most `limit` bytes of `text`, cut before a UTF-8 sequence it would split,
// with "..." after a cut: request values quoted in error texts are shown so.
std::string text_excerpt(const std::string& text, size_t limit);

// True when no array or object of the JSON text is nested deeper than
// max_depth (brackets inside strings do not count).
bool json_nesting_within(const std::string& text, size_t max_depth);

// A request body parsed under bounds: nesting at most `max_depth` deep and at
// most `max_elements` JSON values (every object, array, string, number and
// literal counts one), so that a small text of many empty values cannot
// become a document many times its size. The parse stops at the first value
// past a bound.
struct RequestJsonBounds {
    size_t max_depth    = k_max_request_json_depth;
    size_t max_elements = 100000;
};
enum class RequestJsonStatus { ok, invalid, too_deep, too_many_elements };
// The document in `out` and its value count in `elements`; otherwise the
// status, with the parser's message in `error` for invalid JSON: the byte
// offset of the error and at most a short excerpt of what was read there.
RequestJsonStatus parse_request_json(const std::string& text, const RequestJsonBounds& bounds, nlohmann::json& out,
                                     size_t& elements, std::string& error);
